// The kzurl tool: runs the built program on small inputs and compares its
// output with what the URL functions give for the same lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "kz/error.h"
#include "kz/url.h"

namespace {

using namespace kztest;
using Lines = std::vector<std::string>;

enum class Kind { kUrl, kHost, kTop };

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs kzurl with args in dir (file names relative to it); standard input
// comes from the file stdinName there, or is empty.
Outcome Kzurl(const TempDir &dir, const Lines &args, const char *stdinName = nullptr) {
#ifdef KZURL_PATH
  Child child = RunChild(dir, {}, [&] {
    if (chdir(dir.path().c_str()) != 0) return 126;
    int input = open(stdinName ? stdinName : "/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0) return 126;
    std::vector<char *> argv = {const_cast<char *>(KZURL_PATH)};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(KZURL_PATH, argv.data());
    return 127;
  });
  Outcome run;
  run.status = !child.timedOut && WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
  run.out = child.out;
  run.err = child.err;
  return run;
#else
  (void)dir, (void)args, (void)stdinName;
  return Outcome();
#endif
}

void Write(const TempDir &dir, const std::string &name, const std::string &bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string Join(const Lines &lines, const char *end = "\n") {
  std::string text;
  for (const std::string &line : lines) text += line + end;
  return text;
}

std::string Hex(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// What kzurl should print for one line that parses: the normalised URL, a
// blank and the number, computed here through the library's own functions.
std::string Expected(const std::string &line, Kind kind = Kind::kUrl, const char *base = nullptr,
                     int strict = 1) {
  URL url, normal, baseUrl;
  URLInit(&url), URLInit(&normal), URLInit(&baseUrl);
  std::string text;
  if (base) {
    EXPECT_EQ(URLParse(base, &baseUrl, nullptr, 1), 1) << base;
  }
  if (URLParse2(line.c_str(), &url, base ? &baseUrl : nullptr, 1, strict)) {
    URLNormalize(&normal, &url);
    UByteArray printed = {nullptr, 0, 0};
    text = URLPrint(&printed, &normal);
    ArrayFree(printed);
    uint64_t value = kind == Kind::kHost  ? URLHostFingerprint(&normal)
                     : kind == Kind::kTop ? URLTopDomainHash(&normal)
                                          : URLFingerprint(&url, 1);
    text += " " + Hex(value) + "\n";
  } else {
    ADD_FAILURE() << line << " does not parse: " << KZErrorMessage();
  }
  URLFree(&url), URLFree(&normal), URLFree(&baseUrl);
  return text;
}

std::string ExpectedAll(const Lines &lines, Kind kind = Kind::kUrl, const char *base = nullptr) {
  std::string text;
  for (const std::string &line : lines) text += Expected(line, kind, base);
  return text;
}

class KzurlTool : public testing::Test {
 protected:
  void SetUp() override {
#ifndef KZURL_PATH
    GTEST_SKIP() << "kzurl is not built (examples are off)";
#endif
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

const Lines kMixed = {
    "HTTP://Alpha.Beta.GAMMA",
    "http://user:secret@Example.COM:80/A//B/./C/../index.html?x=1&#frag",
    "https://www.example.com:8443/docs/Guide/?",
    "ftp://010.001.002.003/pub/%41%2f%20file",
    "http://[2001:DB8::1]:8080/status",
    "https://news.example.co.uk/2019/03/14/story.html?id=7&&",
    "http://example.org/caf\xc3\xa9/caf%C3%A9/",
    "file:///tmp/a/../b",
};

TEST_F(KzurlTool, PrintsNormalisedUrlsWithTheirFingerprints) {
  Write(dir_, "in.txt", Join(kMixed));
  const struct {
    Lines args;
    Kind kind;
  } cases[] = {
      {{"in.txt"}, Kind::kUrl},
      {{"--print", "url", "in.txt"}, Kind::kUrl},
      {{"--print", "host", "in.txt"}, Kind::kHost},
      {{"--print=host", "in.txt"}, Kind::kHost},
      {{"--top", "in.txt"}, Kind::kTop},
  };
  for (const auto &c : cases) {
    Outcome run = Kzurl(dir_, c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << "\n" << run.err;
    EXPECT_EQ(run.out, ExpectedAll(kMixed, c.kind)) << c.args[0];
    EXPECT_EQ(run.err, "");
  }
  // The forms themselves, independent of the comparison above.
  Outcome run = Kzurl(dir_, {"in.txt"});
  EXPECT_EQ(run.out.substr(0, run.out.find(' ')), "http://alpha.beta.gamma/");
  EXPECT_NE(run.out.find("\nhttp://example.com/a/b/?x=1 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nftp://10.1.2.3/pub/a%2f%20file "), std::string::npos) << run.out;
  // Top-domain hashes fill 32 bits, printed in 16 digits all the same.
  run = Kzurl(dir_, {"--top", "in.txt"});
  for (size_t at = 0; (at = run.out.find(' ', at)) != std::string::npos; ++at)
    EXPECT_EQ(run.out.substr(at, 9), " 00000000") << run.out;
}

TEST_F(KzurlTool, ReadsStandardInputWithoutFilesOrForDash) {
  Write(dir_, "in.txt", Join(kMixed));
  Write(dir_, "more.txt", "http://more.example/\n");
  const std::string all = ExpectedAll(kMixed);
  Outcome run = Kzurl(dir_, {}, "in.txt");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, all);
  run = Kzurl(dir_, {"-"}, "in.txt");
  EXPECT_EQ(run.out, all);
  run = Kzurl(dir_, {"more.txt", "-", "more.txt"}, "in.txt");
  EXPECT_EQ(run.status, 0) << run.err;
  std::string more = Expected("http://more.example/");
  EXPECT_EQ(run.out, more + all + more);
}

TEST_F(KzurlTool, ResolvesRelativeReferencesAgainstTheBase) {
  const char *base = "http://h/a/b/c?q#f";
  const Lines relative = {"d", "./d", "../d", ".", "..", "#g", "?y", "//other.example/p/index.htm",
                          "/x/./y/../z", "g;x?y#s", "../../index.html"};
  Write(dir_, "rel.txt", Join(relative));
  Outcome run = Kzurl(dir_, {"--base", base, "rel.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ExpectedAll(relative, Kind::kUrl, base));
  EXPECT_EQ(run.out.substr(0, run.out.find(' ')), "http://h/a/b/d");
  run = Kzurl(dir_, {"--base=" + std::string(base), "--print", "host", "rel.txt"});
  EXPECT_EQ(run.out, ExpectedAll(relative, Kind::kHost, base));

  // Without a base they are all errors; absolute lines ignore the base.
  run = Kzurl(dir_, {"rel.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("rel.txt:1: relative url without base\n"), 0u) << run.err;
  Write(dir_, "abs.txt", Join(kMixed));
  run = Kzurl(dir_, {"--base", base, "abs.txt"});
  EXPECT_EQ(run.out, ExpectedAll(kMixed));

  // ".." above the root fails unless --no-strict keeps it at the root.
  Write(dir_, "up.txt", "../../../d\n");
  run = Kzurl(dir_, {"--base", base, "up.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "up.txt:1: invalid relative path\n");
  run = Kzurl(dir_, {"--no-strict", "--base", base, "up.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Expected("../../../d", Kind::kUrl, base, 0));
  EXPECT_EQ(run.out.substr(0, run.out.find(' ')), "http://h/d");

  // A base that does not parse is a usage error.
  run = Kzurl(dir_, {"--base", "mailto:x", "up.txt"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kzurl: invalid base URL 'mailto:x': invalid scheme\n");
}

TEST_F(KzurlTool, DedupPrintsTheFirstLineOfEachFingerprint) {
  // Spellings of one URL, one of another, then the first again.
  const Lines lines = {"http://Example.com/a/index.html", "http://example.com/a/",
                       "HTTP://EXAMPLE.COM:80/a#x",       "http://example.com/b",
                       "http://user@example.com/./a",     "https://example.com/a",
                       "http://www.example.com/c"};
  Write(dir_, "in.txt", Join(lines));
  Outcome run = Kzurl(dir_, {"--dedup", "in.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ExpectedAll({lines[0], lines[3], lines[5], lines[6]}));
  run = Kzurl(dir_, {"--dedup", "--print", "host", "in.txt"});
  EXPECT_EQ(run.out, ExpectedAll({lines[0], lines[5], lines[6]}, Kind::kHost));
  run = Kzurl(dir_, {"--top", "--dedup", "in.txt"});  // example.com throughout
  EXPECT_EQ(run.out, Expected(lines[0], Kind::kTop));

  // Many distinct fingerprints, each twice: the set grows past its first size.
  std::string text;
  Lines firsts;
  for (int i = 0; i < 3000; ++i) firsts.push_back("http://h" + std::to_string(i % 1500) + ".example/p" + std::to_string(i));
  for (const std::string &line : firsts) text += line + "\n" + line + "\n";
  Write(dir_, "many.txt", text);
  run = Kzurl(dir_, {"--dedup", "many.txt"});
  EXPECT_EQ(run.out, ExpectedAll(firsts));
  run = Kzurl(dir_, {"--dedup", "--print", "host", "many.txt"});
  EXPECT_EQ(run.out, ExpectedAll(Lines(firsts.begin(), firsts.begin() + 1500), Kind::kHost));
}

TEST_F(KzurlTool, SplitsLinesOfEveryShape) {
  const std::string a = "http://a.example/x", b = "https://b.example/y?z", c = "ftp://c.example/";
  const std::string abc = Expected(a) + Expected(b) + Expected(c);
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"LF", a + "\n" + b + "\n" + c + "\n"},
      {"CR LF", a + "\r\n" + b + "\r\n" + c + "\r\n"},
      {"no final newline", a + "\n" + b + "\n" + c},
      {"CR LF, no final newline", a + "\r\n" + b + "\r\n" + c + "\r"},
      {"empty lines", "\n\r\n" + a + "\n\n\n" + b + "\r\n\r\n" + c + "\n\n"},
  };
  for (const auto &k : cases) {
    Write(dir_, "in.txt", k.bytes);
    Outcome run = Kzurl(dir_, {"in.txt"});
    EXPECT_EQ(run.status, 0) << k.what << "\n" << run.err;
    EXPECT_EQ(run.out, abc) << k.what;
    run = Kzurl(dir_, {}, "in.txt");
    EXPECT_EQ(run.out, abc) << k.what << " (standard input)";
  }
  Write(dir_, "empty.txt", "");
  Outcome run = Kzurl(dir_, {"empty.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
}

TEST_F(KzurlTool, LinesLongerThanTheReadBlock) {
  // 100 KB paths, one as the last line without newline, and many lines
  // whose ends fall at every offset of the read blocks.
  std::string longPath;
  for (int i = 0; longPath.size() < 100 * 1024; ++i) longPath += "/Segment" + std::to_string(i);
  const std::string first = "http://long.example" + longPath, last = "https://last.example" + longPath + "?q";
  Lines lines = {first};
  for (int i = 0; i < 5000; ++i) lines.push_back("http://s" + std::to_string(i) + ".example/" + std::string(i % 97, 'p'));
  std::string text = Join(lines) + last;
  lines.push_back(last);
  Write(dir_, "in.txt", text);
  Outcome run = Kzurl(dir_, {"in.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ExpectedAll(lines));
  EXPECT_GT(run.out.size(), 200u * 1024);
  run = Kzurl(dir_, {}, "in.txt");
  EXPECT_EQ(run.out, ExpectedAll(lines));
}

TEST_F(KzurlTool, ReportsLinesThatDoNotParseAndGoesOn) {
  const std::string good = "http://ok.example/";
  Write(dir_, "in.txt",
        good + "\nhttp://a..b/\n\nhttp://exa mple.com/\n" + good + "\njavascript:void(0)\nmailto:x@y\n" +
            "http:/x\nhttp://h/%zz\nrelative\nhttp://h/?a\"b\nhttp://h/#a#b\n" + std::string("nul\0byte", 8) +
            "\nhttp://h:99999/\n" + good);
  Outcome run = Kzurl(dir_, {"in.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Expected(good) + Expected(good) + Expected(good));
  EXPECT_EQ(run.err,
            "in.txt:2: invalid authority\n"
            "in.txt:4: invalid authority\n"
            "in.txt:6: unsupported scheme\n"
            "in.txt:7: invalid scheme\n"
            "in.txt:8: missing authority\n"
            "in.txt:9: invalid absolute path\n"
            "in.txt:10: relative url without base\n"
            "in.txt:11: invalid query\n"
            "in.txt:12: invalid fragment\n"
            "in.txt:13: line holds a NUL byte\n"
            "in.txt:14: invalid authority\n");

  // Standard input is "-"; line numbers start again in each file.
  Write(dir_, "bad.txt", "http://-x.example/\n");
  run = Kzurl(dir_, {"bad.txt", "-", "bad.txt"}, "bad.txt");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "bad.txt:1: invalid authority\n-:1: invalid authority\nbad.txt:1: invalid authority\n");
}

TEST_F(KzurlTool, FilesThatCannotBeReadAreReportedAndSkipped) {
  Write(dir_, "in.txt", "http://a.example/\n");
  std::filesystem::create_directory(dir_ / "folder");
  Outcome run = Kzurl(dir_, {"missing.txt", "in.txt", "folder"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Expected("http://a.example/"));
  EXPECT_EQ(run.err,
            "kzurl: cannot open missing.txt: No such file or directory\n"
            "kzurl: cannot read folder: Is a directory\n");
}

TEST_F(KzurlTool, UsageErrorsExitWithStatusTwo) {
  Write(dir_, "in.txt", "http://a.example/\n");
  const struct {
    Lines args;
    const char *message;
  } cases[] = {
      {{"--frobnicate", "in.txt"}, "kzurl: unknown option '--frobnicate'\n"},
      {{"-x"}, "kzurl: unknown option '-x'\n"},
      {{"--print", "path", "in.txt"}, "kzurl: --print takes url or host, not 'path'\n"},
      {{"in.txt", "--print"}, nullptr},  // options come first: a missing file
      {{"--print"}, "kzurl: --print needs a value\n"},
      {{"--base"}, "kzurl: --base needs a value\n"},
      {{"--top", "--print", "host", "in.txt"}, "kzurl: --top and --print host exclude each other\n"},
  };
  for (const auto &c : cases) {
    Outcome run = Kzurl(dir_, c.args);
    if (!c.message) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "kzurl: cannot open --print: No such file or directory\n");
      continue;
    }
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err.find(c.message), 0u) << run.err;
    EXPECT_NE(run.err.find("\nusage: kzurl [--print url|host] [--top]"), std::string::npos) << run.err;
  }
  Outcome run = Kzurl(dir_, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("usage: kzurl "), 0u);
  run = Kzurl(dir_, {"--", "--top"});  // after "--" every word is a file
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kzurl: cannot open --top: No such file or directory\n");
}

}  // namespace
