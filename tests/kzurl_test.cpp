// The kzurl tool: runs the built program on small inputs and compares its
// output with what the URL functions give for the same lines.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "child_process.h"
#include "kz/error.h"
#include "kz/url.h"
#include "test_support.h"

#ifndef KZURL_PATH
#define KZURL_PATH ""  // examples are off: the tests skip themselves
#endif

namespace {

using namespace kztest;
using Lines = std::vector<std::string>;

// Runs kzurl with args in dir (file names relative to it), standard input
// from the file stdinName.
Child Kzurl(const TempDir &dir, Lines args, const std::string &stdinName) {
  return RunChild(dir, {}, [&] {
    if (chdir(dir.path().c_str()) != 0 || dup2(open(stdinName.c_str(), O_RDONLY), 0) != 0) return 126;
    std::vector<char *> argv = {const_cast<char *>(KZURL_PATH)};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(KZURL_PATH, argv.data());
    return 127;
  });
}

// Each line followed by a newline.
std::string Join(const Lines &lines) { std::string t; for (const auto &line : lines) t += line + "\n"; return t; }

enum class Kind { kUrl, kHost, kTop };

// What kzurl should print for lines that parse: each normalised URL, a blank
// and the number, computed here through the library's own functions.
std::string Expected(const Lines &lines, Kind kind = Kind::kUrl, const char *base = nullptr, int strict = 1) {
  URL url, normal, baseUrl;
  URLInit(&url), URLInit(&normal), URLInit(&baseUrl);
  Scoped<UByteArray> printed;
  std::string text;
  EXPECT_TRUE(!base || URLParse(base, &baseUrl, nullptr, 1)) << base;
  for (const std::string &line : lines) {
    EXPECT_TRUE(URLParse2(line.c_str(), &url, base ? &baseUrl : nullptr, 1, strict)) << line << ": " << KZErrorMessage();
    URLNormalize(&normal, &url);
    const uint64_t value = kind == Kind::kUrl    ? URLFingerprint(&url, 1)
                           : kind == Kind::kHost ? URLHostFingerprint(&normal) : URLTopDomainHash(&normal);
    char number[20];
    snprintf(number, sizeof number, " %016" PRIx64 "\n", value);
    text += URLPrint(&printed, &normal) + std::string(number);
  }
  URLFree(&url), URLFree(&normal), URLFree(&baseUrl);
  return text;
}

const Lines kMixed = {"HTTP://Alpha.Beta.GAMMA", "http://user:secret@Example.COM:80/A//B/./C/../index.html?x=1&#frag",
                      "https://www.example.com:8443/docs/Guide/?", "ftp://010.001.002.003/pub/%41%2f%20file",
                      "http://[2001:DB8::1]:8080/status", "https://news.example.co.uk/2019/03/14/story.html?id=7&&",
                      "http://example.org/caf\xc3\xa9/caf%C3%A9/", "file:///tmp/a/../b"};

class KzurlTool : public testing::Test {
 protected:
  void SetUp() override { if (!*KZURL_PATH) GTEST_SKIP() << "kzurl is not built (examples are off)"; }
  void Write(const std::string &name, const std::string &bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  // One run of kzurl and everything it should give back.
  void Expect(const Lines &args, std::string out, int status = 0, std::string err = "", std::string stdinName = "/dev/null") {
    SCOPED_TRACE("kzurl " + testing::PrintToString(args) + " < " + stdinName);
    const Child run = Kzurl(dir_, args, stdinName);
    EXPECT_TRUE(run.Exited(status)) << run.Describe();
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
  }
  TempDir dir_;
};

TEST_F(KzurlTool, PrintsNormalisedUrlsWithTheirNumbers) {
  Write("in.txt", Join(kMixed)), Write("more.txt", "http://more.example/\n");
  const std::string all = Expected(kMixed), host = Expected(kMixed, Kind::kHost), more = Expected({"http://more.example/"});
  Expect({"in.txt"}, all), Expect({"--print", "url", "in.txt"}, all);
  Expect({"--print", "host", "in.txt"}, host), Expect({"--print=host", "in.txt"}, host);
  Expect({"--top", "in.txt"}, Expected(kMixed, Kind::kTop));
  Expect({}, all, 0, "", "in.txt"), Expect({"-"}, all, 0, "", "in.txt");  // standard input without files or for "-"
  Expect({"more.txt", "-", "more.txt"}, more + all + more, 0, "", "in.txt");
}

TEST_F(KzurlTool, ResolvesAgainstTheBaseStrictlyUnlessToldNot) {
  const std::string base = "http://h/a/b/c?q#f";
  const Lines relative = {"d", "./d", "../d", ".", "..", "#g", "?y", "//other.example/p/index.htm",
                          "/x/./y/../z", "g;x?y#s", "../../index.html"};
  Write("rel.txt", Join(relative)), Write("in.txt", Join(kMixed)), Write("up.txt", "../../../d\n");
  Expect({"--base", base, "rel.txt"}, Expected(relative, Kind::kUrl, base.c_str()));
  Expect({"--base=" + base, "--print", "host", "rel.txt"}, Expected(relative, Kind::kHost, base.c_str()));
  Expect({"--base", base, "in.txt"}, Expected(kMixed));  // absolute lines ignore it
  Expect({"--base", base, "up.txt"}, "", 1, "up.txt:1: invalid relative path\n");  // ".." above the root
  Expect({"--no-strict", "--base", base, "up.txt"}, Expected({"../../../d"}, Kind::kUrl, base.c_str(), 0));
  Expect({"--base", "mailto:x", "up.txt"}, "", 2, "kzurl: invalid base URL 'mailto:x': invalid scheme\n");
}

TEST_F(KzurlTool, DedupPrintsTheFirstLineOfEachNumber) {
  // Spellings of one URL, one of another, then the first again.
  const Lines lines = {"http://Example.com/a/index.html", "http://example.com/a/", "HTTP://EXAMPLE.COM:80/a#x",
                       "http://example.com/b", "http://user@example.com/./a", "https://example.com/a",
                       "http://www.example.com/c"};
  Lines firsts;  // many distinct numbers, twice over: the set grows past its first size
  for (int i = 0; i < 3000; ++i) firsts.push_back("http://h" + std::to_string(i % 1500) + ".example/p" + std::to_string(i));
  Write("in.txt", Join(lines)), Write("many.txt", Join(firsts) + Join(firsts));
  Expect({"--dedup", "in.txt"}, Expected({lines[0], lines[3], lines[5], lines[6]}));
  Expect({"--dedup", "--print", "host", "in.txt"}, Expected({lines[0], lines[5], lines[6]}, Kind::kHost));
  Expect({"--top", "--dedup", "in.txt"}, Expected({lines[0]}, Kind::kTop));  // example.com throughout
  Expect({"--dedup", "many.txt"}, Expected(firsts));
  Expect({"--dedup", "--print", "host", "many.txt"}, Expected(Lines(firsts.begin(), firsts.begin() + 1500), Kind::kHost));
}

// Line ends of every kind, empty lines and files, and 100 KB lines around many
// whose ends fall at every offset of the read blocks; from files and stdin.
TEST_F(KzurlTool, SplitsLinesOfEveryShapeAndLength) {
  const std::string a = "http://a.example/x", b = "https://b.example/y?z", c = "ftp://c.example/", abc = Expected({a, b, c});
  Lines lines = {"http://long.example/" + std::string(100 * 1024, 's')};
  for (int i = 0; i < 5000; ++i) lines.push_back("http://s" + std::to_string(i) + ".example/" + std::string(i % 97, 'p'));
  lines.push_back("https://last.example/" + std::string(100 * 1024, 'S') + "?q");
  const std::string shapes[][2] = {{a + "\r\n" + b + "\r\n" + c + "\r\n", abc}, {a + "\n" + b + "\n" + c, abc},
                                   {a + "\r\n" + b + "\r\n" + c + "\r", abc}, {"", ""},  // no final newline, nothing
                                   {"\n\r\n" + a + "\n\n\n" + b + "\r\n\r\n" + c + "\n\n", abc},
                                   {Join(Lines(lines.begin(), lines.end() - 1)) + lines.back(), Expected(lines)}};
  for (const auto &[bytes, out] : shapes) {
    Write("in.txt", bytes);
    Expect({"in.txt"}, out), Expect({}, out, 0, "", "in.txt");
  }
}

TEST_F(KzurlTool, ReportsFailuresWithTheirStatus) {
  const std::string good = "http://ok.example/", a = "http://a.example/";
  Write("in.txt", good + "\nhttp://a..b/\n\nhttp://exa mple.com/\n" + good + "\njavascript:void(0)\nmailto:x@y\n" +
                      "http:/x\nhttp://h/%zz\nrelative\nhttp://h/?a\"b\nhttp://h/#a#b\n" + std::string("nul\0byte", 8) +
                      "\nhttp://h:99999/\n" + good);
  Write("bad.txt", "http://-x.example/\n"), Write("a.txt", a + "\n");
  std::filesystem::create_directory(dir_ / "folder");
  Expect({"in.txt"}, Expected({good, good, good}), 1,
         "in.txt:2: invalid authority\nin.txt:4: invalid authority\nin.txt:6: unsupported scheme\n"
         "in.txt:7: invalid scheme\nin.txt:8: missing authority\nin.txt:9: invalid absolute path\n"
         "in.txt:10: relative url without base\nin.txt:11: invalid query\nin.txt:12: invalid fragment\n"
         "in.txt:13: line holds a NUL byte\nin.txt:14: invalid authority\n");
  Expect({"bad.txt", "-", "bad.txt"}, "", 1,  // line numbers start again in each file
         "bad.txt:1: invalid authority\n-:1: invalid authority\nbad.txt:1: invalid authority\n", "bad.txt");
  Expect({"missing.txt", "a.txt", "folder"}, Expected({a}), 1,
         "kzurl: cannot open missing.txt: No such file or directory\nkzurl: cannot read folder: Is a directory\n");
  // Usage errors: the reason, then the usage text that --help prints; status 2.
  const std::string usage = Kzurl(dir_, {"--help"}, "/dev/null").out;
  EXPECT_EQ(usage.find("usage: kzurl [--print url|host] [--top]"), 0u) << usage;
  const auto error = [&](const std::string &reason) { return "kzurl: " + reason + "\n" + usage; };
  Expect({"--help"}, usage), Expect({"-x"}, "", 2, error("unknown option '-x'"));
  Expect({"--frobnicate", "a.txt"}, "", 2, error("unknown option '--frobnicate'"));
  Expect({"--print", "path", "a.txt"}, "", 2, error("--print takes url or host, not 'path'"));
  Expect({"--print"}, "", 2, error("--print needs a value")), Expect({"--base"}, "", 2, error("--base needs a value"));
  Expect({"--top", "--print", "host", "a.txt"}, "", 2, error("--top and --print host exclude each other"));
  Expect({"a.txt", "--print"}, Expected({a}), 1,  // options come first
         "kzurl: cannot open --print: No such file or directory\n");
  Expect({"--", "--top"}, "", 1, "kzurl: cannot open --top: No such file or directory\n");  // "--": files follow
}

}  // namespace
