// The kzurl tool: runs the built program on small inputs and compares its
// output with what the URL functions give for the same lines.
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

std::string Join(const Lines &lines) {
  std::string t;
  for (const auto &line : lines) t += line + "\n";
  return t;
}
struct Url : URL {
  Url() { URLInit(this); }
  ~Url() { URLFree(this); }
};
enum Kind { kUrl, kHost, kTop };

// What kzurl should print for lines that parse: each normalised URL, a blank
// and the number, computed here through the library's own functions.
std::string Expected(const Lines &lines, Kind kind = kUrl, const std::string &base = "", int strict = 1) {
  Url url, normal, baseUrl;
  Scoped<UByteArray> printed;
  std::string text;
  if (!base.empty()) {
    EXPECT_EQ(URLParse(base.c_str(), &baseUrl, nullptr, 1), 1) << base << ": " << KZErrorMessage();
  }
  for (const std::string &line : lines) {
    EXPECT_EQ(URLParse2(line.c_str(), &url, base.empty() ? nullptr : &baseUrl, 1, strict), 1)
        << line << ": " << KZErrorMessage();
    URLNormalize(&normal, &url);
    const unsigned long long value = kind == kUrl    ? URLFingerprint(&url, 1)
                                     : kind == kHost ? URLHostFingerprint(&normal)
                                                     : URLTopDomainHash(&normal);
    char number[20];
    text += URLPrint(&printed, &normal) + std::string(number, snprintf(number, sizeof number, " %016llx\n", value));
  }
  return text;
}

const Lines kMixed = {"http://user:secret@Example.COM:80/A//B/./C/../index.html?x=1&#frag", "file:///tmp/a/../b",
                      "http://[2001:DB8::1]:8080/status", "http://example.org/caf\xc3\xa9/caf%C3%A9/"};

struct KzurlTool : testing::Test {
  void SetUp() override {
    if (!*KZURL_PATH) GTEST_SKIP() << "kzurl is not built (examples are off)";
  }
  void Write(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // Runs kzurl with args in the directory; standard input is its file in.txt (empty if not written).
  Child Run(Lines args) {
    return RunChild(dir_, {}, [&] {
      args.insert(args.begin(), KZURL_PATH);
      if (chdir(dir_.path().c_str()) == 0 && dup2(open("in.txt", O_RDONLY | O_CREAT, 0600), 0) == 0) return Exec(args);
      return 127;
    });
  }
  // One run of kzurl: its status, standard output and standard error.
  void Expect(const Lines &args, const std::string &out, int status = 0, const std::string &err = "") {
    const Child run = Run(args);
    EXPECT_EQ(run.Ending() + "|" + run.out + "|" + run.err, ExitEnding(status) + "|" + out + "|" + err)
        << "kzurl " << Join(args);
  }
  TempDir dir_;
};

TEST_F(KzurlTool, OptionsPickTheNumberTheBaseAndDedup) {
  const std::string base = "http://h/a/b/c?q#f", all = Expected(kMixed);
  const Lines relative = {
      "d", "../d", "..", "#g", "?y", "//other.example/p/index.htm", "/x/./y/../z", "../../index.html"};
  // Spellings of one URL, one of another, then the first again.
  const Lines same = {"http://Ex.com/a/index.html", "http://ex.com/a/", "HTTP://EX.COM:80/a#x", "http://ex.com/b",
                      "http://user@ex.com/./a",     "https://ex.com/a", "http://www.ex.com/c"};
  Lines firsts;  // many distinct numbers, twice over: the dedup set grows past its first size
  for (int i = 0; i < 3000; ++i)
    firsts.push_back("http://h" + std::to_string(i % 1500) + ".example/p" + std::to_string(i));
  Write("in.txt", Join(kMixed)), Write("rel.txt", Join(relative)), Write("up.txt", "../../../d\n");
  Write("same.txt", Join(same)), Write("many.txt", Join(firsts) + Join(firsts));
  Expect({"in.txt"}, all), Expect({}, all), Expect({"-"}, all), Expect({"--print", "url", "in.txt"}, all);
  Expect({"--top", "in.txt"}, Expected(kMixed, kTop)), Expect({"--print", "host", "in.txt"}, Expected(kMixed, kHost));
  Expect({"--base", base, "in.txt"}, all), Expect({"--base", base, "rel.txt"}, Expected(relative, kUrl, base));
  Expect({"--base=" + base, "--print=host", "rel.txt"}, Expected(relative, kHost, base));
  Expect({"--base", base, "up.txt"}, "", 1, "up.txt:1: invalid relative path\n");  // ".." above the root
  Expect({"--no-strict", "--base", base, "up.txt"}, Expected({"../../../d"}, kUrl, base, 0));
  Expect({"--base", "mailto:x", "up.txt"}, "", 2, "kzurl: invalid base URL 'mailto:x': invalid scheme\n");
  Expect({"--dedup", "same.txt"}, Expected({same[0], same[3], same[5], same[6]}));
  Expect({"--top", "--dedup", "same.txt"}, Expected({same[0]}, kTop)),
      Expect({"--dedup", "many.txt"}, Expected(firsts));
}

// Line ends of every kind, no final newline, empty lines and files, and 100 KB
// lines around many whose ends fall at every offset of the read blocks; from a
// file and from standard input.
TEST_F(KzurlTool, SplitsLinesOfEveryShapeAndLength) {
  const std::string a = "http://a.example/x", b = "https://b.example/y?z", c = "ftp://c.example/",
                    abc = Expected({a, b, c});
  const std::string longPath(100 * 1024, 's');
  Lines lines = {"http://long.example/" + longPath}, last = {"https://last.example/" + longPath + "?q"};
  for (int i = 0; i < 5000; ++i)
    lines.push_back("http://s" + std::to_string(i) + ".example/" + std::string(i % 97, 'p'));
  const std::string shapes[][2] = {{a + "\r\n" + b + "\r\n" + c + "\r\n", abc},
                                   {a + "\n" + b + "\n" + c, abc},
                                   {a + "\r\n" + b + "\r\n" + c + "\r", abc},
                                   {"", ""},
                                   {"\n\r\n" + a + "\n\n\n" + b + "\r\n\r\n" + c + "\n\n", abc},
                                   {Join(lines) + last[0], Expected(lines) + Expected(last)}};
  for (const auto &[bytes, out] : shapes) Write("in.txt", bytes), Expect({"in.txt"}, out), Expect({}, out);
}

TEST_F(KzurlTool, ReportsFailuresWithTheirStatus) {
  const std::string good = "http://ok.example/", a = "http://a.example/", noFile = ": No such file or directory\n";
  Write("in.txt", good + "\nhttp://a..b/\n\nhttp://exa mple.com/\n" + good + "\njavascript:void(0)\nrelative\n" +
                      std::string("nul\0byte", 8) + "\nhttp://h/a\"b\n" + good);
  Write("a.txt", a + "\n"), std::filesystem::create_directory(dir_ / "folder");
  const auto errors = [](const std::string &f) {  // line numbers start again in each file
    return f + ":2: invalid authority\n" + f + ":4: invalid authority\n" + f + ":6: unsupported scheme\n" + f +
           ":7: relative url without base\n" + f + ":8: line holds a NUL byte\n" + f + ":9: invalid absolute path\n";
  };
  Expect({"in.txt", "-"}, Expected({good, good, good, good, good, good}), 1, errors("in.txt") + errors("-"));
#if defined(_WIN32)
  // The C runtime opens no directory.
  const std::string folder = "kzurl: cannot open folder: " + kztest::ErrnoText(EACCES) + "\n";
#else
  const std::string folder = "kzurl: cannot read folder: " + kztest::ErrnoText(EISDIR) + "\n";
#endif
  Expect({"missing.txt", "a.txt", "folder", "--print"}, Expected({a}), 1,  // options come first
         "kzurl: cannot open missing.txt" + noFile + folder + "kzurl: cannot open --print" + noFile);
  Expect({"--", "--top"}, "", 1, "kzurl: cannot open --top" + noFile);  // "--": files follow
  // Usage errors: the reason, then the usage text that --help prints; status 2.
  const Child help = Run({"--help"});
  const std::string usage = "usage: kzurl [--print url|host] [--top]";
  EXPECT_EQ(help.Ending(), ExitEnding(0));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
  const std::pair<Lines, std::string> usageErrors[] = {
      {{"-x", "a.txt"}, "unknown option '-x'"},
      {{"--print", "path", "a.txt"}, "--print takes url or host, not 'path'"},
      {{"--print"}, "--print needs a value"},
      {{"--base"}, "--base needs a value"},
      {{"--top", "--print", "host", "a.txt"}, "--top and --print host exclude each other"}};
  for (const auto &[args, reason] : usageErrors) Expect(args, "", 2, "kzurl: " + reason + "\n" + help.out);
}

}  // namespace
