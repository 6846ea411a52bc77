// The launcher as a user meets it: a real X server (Xvfb), the real program, its window,
// its dialogs and its exit codes.
//
// Each test runs the program from a temporary installed layout (<prefix>/bin/voramo beside
// <prefix>/share/voramo/app/static), so its base folder is <XDG_DATA_HOME>/Voramo inside the
// test's own folder: the lock file and everything else stay out of the source tree.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/x11_close.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voramo::testing::eventually;
using voramo::testing::TempDir;
namespace process = voramo::process;
namespace text = voramo::text;

namespace {

// Builds with sanitizers start slowly; these are upper bounds, never waits.
constexpr auto kWindowDeadline = 90s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string run_out(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  process::Options o;
  o.argv = argv;
  o.env = env;
  try {
    return process::run(o, 20s).output;
  } catch (...) {
    return {};
  }
}

// An X server of our own. Servers asked to pick a free display themselves (-displayfd alone)
// race when parallel tests start them at the same instant: the loser removes the winner's
// socket file on its way to the next number. So each test asks for a number of its own,
// derived from its pid, and moves on to the next one while that number is taken; the server
// counts as started once it has announced itself, is still running and accepts a client.
class Xvfb {
 public:
  Xvfb() {
    const int first = 200 + static_cast<int>(::getpid() % 3000) * 3;
    for (int n = first; n < first + 30; ++n)
      if (try_start(n)) return;
    throw std::runtime_error("Xvfb did not start");
  }
  ~Xvfb() { child_.terminate(2000ms); }
  const std::string& display() const { return display_; }

 private:
  bool try_start(int number) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    display_ = ":" + std::to_string(number);
    process::Options o;
    // -noreset: an X server resets itself when its last client leaves, and a program
    // connecting during that reset is refused; our own probes (the check below, xdotool) are
    // often that last client just as the launcher starts.
    o.argv = {"Xvfb", display_, "-displayfd", "3", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    o.extra_fds = {{3, fds[1]}};
    child_ = process::spawn(o);
    ::close(fds[1]);
    std::string announced;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') announced += c;
    ::close(fds[0]);
    if (announced == std::to_string(number) && child_.running() && voramo::testing::x11_can_connect(display_))
      return true;
    child_.terminate(2000ms);
    return false;
  }

  process::Child child_;
  std::string display_;
};

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path prefix = dir_.path() / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(static_dir());
    fs::copy_file(VORAMO_LAUNCHER_BIN, prefix / "bin" / "voramo");
    fs::create_directories(dir_.path() / "fakebin");
    put(dir_.path() / "fakebin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
    fs::permissions(dir_.path() / "fakebin" / "xdg-open", fs::perms::owner_all);
    put(static_dir() / "index.html", "<!doctype html><title>fixture</title><body style='margin:0'>"
                                     "<div id=box style='width:600px;height:400px;background:#3060c0'>Voramo</div>");
    for (const char* d : {"home", "xdg", "data", "logs", "evidence"}) fs::create_directories(dir_.path() / d);
    env_ = {
        {"DISPLAY", xvfb_.display()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "home" / ".cache").string()},
        {"KELVARO_DATA_DIR", (dir_.path() / "data").string()},
        {"KELVARO_LOG_DIR", (dir_.path() / "logs").string()},
        {"KELVARO_EVIDENCE_DIR", (dir_.path() / "evidence").string()},
        {"DATABASE_URL", std::nullopt},
        {"NO_AT_BRIDGE", "1"},
        {"PATH", (dir_.path() / "fakebin").string() + ":" + std::string(std::getenv("PATH"))},
    };
  }

  fs::path static_dir() const { return dir_.path() / "prefix" / "share" / "voramo" / "app" / "static"; }
  fs::path opened() const { return dir_.path() / "opened.txt"; }
  // BASE_DIR/data/app.lock of the installed layout, not KELVARO_DATA_DIR.
  fs::path lock_file() const { return dir_.path() / "xdg" / "Voramo" / "data" / "app.lock"; }
  fs::path log_file() const { return dir_.path() / "logs" / "app.log"; }

  process::Child start(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    process::Options o;
    o.argv = {(dir_.path() / "prefix" / "bin" / "voramo").string()};
    o.env = env_;
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.capture_stdout = true;
    o.merge_stderr = true;
    return process::spawn(o);
  }

  // Visible X windows of a process (GTK marks its windows with its pid).
  std::vector<std::string> windows_of(pid_t pid, const std::string& name) {
    const std::string out = run_out({"xdotool", "search", "--onlyvisible", "--all", "--pid", std::to_string(pid), "--name", name},
                                    {{"DISPLAY", xvfb_.display()}});
    std::vector<std::string> ids;
    for (const auto& line : text::split(out, "\n"))
      if (!text::trim_ascii(line).empty() && text::trim_ascii(line).find_first_not_of("0123456789") == std::string::npos)
        ids.push_back(text::trim_ascii(line));
    return ids;
  }

  // The first visible window of a running process; empty once the process has ended without one.
  std::string wait_window(process::Child& app, const std::string& name) {
    std::string id;
    eventually(
        [&] {
          auto ids = windows_of(app.pid(), name);
          if (!ids.empty()) id = ids.front();
          return !id.empty() || !app.running();
        },
        kWindowDeadline);
    return id;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(const std::string& window) {
    ASSERT_TRUE(voramo::testing::x11_request_close(xvfb_.display(), std::stoul(window)));
  }

  // "WIDTHxHEIGHT colours rgb-at-(x,y)" of a window's current picture.
  std::string picture(const std::string& window, int x, int y) {
    const fs::path shot = dir_.path() / "shot.png";
    run_out({"import", "-window", window, shot.string()}, {{"DISPLAY", xvfb_.display()}});
    return text::trim_ascii(run_out({"convert", shot.string(), "-format",
                                     "%wx%h %k %[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                                     "info:"},
                                    {}));
  }

  static std::string drain(process::Child& c) {
    std::string out, chunk;
    while (!(chunk = c.read_stdout(200ms)).empty()) out += chunk;
    return out;
  }

  TempDir dir_;
  Xvfb xvfb_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(Launcher, ShowsThePageAnswersTheBridgeAndEndsCleanlyWhenClosed) {
  // The page reports through its own colour what DesktopApi.open_path answered.
  const fs::path doc = dir_.path() / "見積書.pdf";
  put(doc, "%PDF");
  put(static_dir() / "index.html",
      "<!doctype html><meta charset=utf-8><title>fixture</title><body style='margin:0'>"
      "<div id=box style='width:600px;height:400px;background:#3060c0'>Voramo</div><script>"
      "(async () => {"
      "  const box = document.getElementById('box');"
      "  try {"
      "    const missing = await DesktopApi.open_path(" + voramo::json::dumps(voramo::Json((dir_.path() / "nope").string())) + ");"
      "    const found = await DesktopApi.open_path(" + voramo::json::dumps(voramo::Json(doc.string())) + ");"
      "    box.style.background = (missing === false && found === true) ? '#00c000' : '#c00000';"
      "  } catch (e) { box.style.background = '#0000c0'; box.textContent = String(e); }"
      "})();</script>");
  // A lock left by an instance that was killed is taken over.
  fs::create_directories(lock_file().parent_path());
  {
    process::Options o;
    o.argv = {"true"};
    auto gone = process::spawn(o);
    put(lock_file(), std::to_string(gone.pid()));
    gone.wait();
  }

  auto app = start();
  const std::string window = wait_window(app, "^Voramo$");
  ASSERT_FALSE(window.empty()) << drain(app);
  EXPECT_EQ(slurp(lock_file()), std::to_string(app.pid()));

  std::string pic;
  EXPECT_TRUE(eventually([&] { return text::ends_with(pic = picture(window, 300, 200), "srgb(0,192,0)"); },
                         kWindowDeadline))
      << pic;
  EXPECT_TRUE(text::starts_with(pic, "1360x900 ")) << pic;
  EXPECT_TRUE(eventually([&] { return slurp(opened()) == doc.string() + "\n"; })) << slurp(opened());

  request_close(window);
  const auto code = app.wait_for(30s);
  const std::string out = drain(app);
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 0) << out;
  EXPECT_FALSE(fs::exists(lock_file()));
  const std::string log = slurp(log_file());
  EXPECT_NE(log.find("デスクトップウィンドウを開きます: http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("ウィンドウが閉じられました。サーバを停止します。"), std::string::npos) << log;
}

// Links that open a new window (company websites, evidence pages) go to the user's browser,
// and only when they are web addresses: the window itself never opens another.
TEST_F(Launcher, NewWindowLinksOpenInTheBrowserOnlyForWebAddresses) {
  const std::vector<std::string> urls = {"javascript:document.body.style.background='#c00000'", "file:///etc/passwd",
                                         "https://www.example.localhost/会社?a=1", "/api/evidence?path=x"};
  std::string boxes;
  for (size_t i = 0; i < urls.size(); ++i)
    boxes += "<div style='position:absolute;left:" + std::to_string(i * 150) +
             "px;top:0;width:140px;height:140px;background:#3060c0' onclick='window.open(" +
             voramo::json::dumps(voramo::Json(urls[i])) + ", \"_blank\")'>" + std::to_string(i) + "</div>";
  put(static_dir() / "index.html", "<!doctype html><meta charset=utf-8><title>fixture</title><body style='margin:0'>" + boxes);

  auto app = start();
  const std::string window = wait_window(app, "^Voramo$");
  ASSERT_FALSE(window.empty()) << drain(app);
  std::string pic;
  ASSERT_TRUE(eventually([&] { return text::ends_with(pic = picture(window, 70, 70), "srgb(48,96,192)"); },
                         kWindowDeadline))
      << pic;
  for (size_t i = 0; i < urls.size(); ++i)
    run_out({"xdotool", "mousemove", "--window", window, std::to_string(i * 150 + 70), "70", "click", "1"},
            {{"DISPLAY", xvfb_.display()}});
  // Clicks are handled in order: once the last address arrived, the others were refused.
  const std::string origin = "http://127.0.0.1:";
  ASSERT_TRUE(eventually([&] { return slurp(opened()).find("/api/evidence?path=x") != std::string::npos; }, kWindowDeadline))
      << slurp(opened());
  const auto lines = text::split(text::trim_ascii(slurp(opened())), "\n");
  ASSERT_EQ(lines.size(), 2u) << slurp(opened());
  EXPECT_EQ(lines[0], "https://www.example.localhost/%E4%BC%9A%E7%A4%BE?a=1");
  EXPECT_TRUE(text::starts_with(lines[1], origin)) << lines[1];
  EXPECT_EQ(windows_of(app.pid(), ".").size(), 1u) << "no second window";
  EXPECT_TRUE(text::ends_with(picture(window, 70, 70), "srgb(48,96,192)")) << "the script address never ran";

  request_close(window);
  ASSERT_EQ(app.wait_for(30s), std::optional<int>(0)) << drain(app);
}

// A page with unsaved edits objects to closing: the window asks, and keeps the page when the
// user does not agree.
TEST_F(Launcher, ClosingAPageWithUnsavedEditsAsksFirst) {
  put(static_dir() / "index.html",
      "<!doctype html><meta charset=utf-8><title>fixture</title><body style='margin:0'>"
      "<div id=box style='width:600px;height:400px;background:#3060c0'>Voramo</div><script>"
      "let editing = false;"
      "const ask = (e) => { e.preventDefault(); e.returnValue = ''; };"
      "document.getElementById('box').onclick = () => {"
      "  editing = !editing;"
      "  document.getElementById('box').style.background = editing ? '#00c000' : '#0000c0';"
      "  if (editing) addEventListener('beforeunload', ask); else removeEventListener('beforeunload', ask);"
      "};</script>");
  auto app = start();
  const std::string window = wait_window(app, "^Voramo$");
  ASSERT_FALSE(window.empty()) << drain(app);
  ASSERT_TRUE(eventually([&] { return text::ends_with(picture(window, 300, 200), "srgb(48,96,192)"); }, kWindowDeadline));
  run_out({"xdotool", "mousemove", "--window", window, "300", "200", "click", "1"}, {{"DISPLAY", xvfb_.display()}});
  ASSERT_TRUE(eventually([&] { return text::ends_with(picture(window, 300, 200), "srgb(0,192,0)"); }, kWindowDeadline));

  request_close(window);
  std::string dialog;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& id : windows_of(app.pid(), "^Voramo$"))
          if (id != window) dialog = id;
        return !dialog.empty() || !app.running();
      },
      kWindowDeadline));
  ASSERT_FALSE(dialog.empty()) << drain(app);
  request_close(dialog);  // not "閉じる": the page stays
  EXPECT_TRUE(eventually([&] { return windows_of(app.pid(), "^Voramo$").size() == 1; }));
  EXPECT_TRUE(app.running());

  // Saved: the page no longer objects, and the window closes.
  run_out({"xdotool", "mousemove", "--window", window, "300", "200", "click", "1"}, {{"DISPLAY", xvfb_.display()}});
  ASSERT_TRUE(eventually([&] { return text::ends_with(picture(window, 300, 200), "srgb(0,0,192)"); }, kWindowDeadline));
  request_close(window);
  ASSERT_EQ(app.wait_for(30s), std::optional<int>(0)) << drain(app);
}

TEST_F(Launcher, SecondInstanceShowsItsDialogAndExitsOneWhileTheFirstRuns) {
  auto first = start();
  const std::string window = wait_window(first, "^Voramo$");
  ASSERT_FALSE(window.empty()) << drain(first);

  auto second = start();
  const std::string dialog = wait_window(second, "^Voramo$");
  ASSERT_FALSE(dialog.empty()) << drain(second);
  EXPECT_TRUE(first.running());
  request_close(dialog);
  const auto code = second.wait_for(30s);
  const std::string out = drain(second);
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 1) << out;
  EXPECT_NE(out.find("[Voramo] Voramoは既に起動しています。\n既存のウィンドウをご利用ください。"), std::string::npos) << out;
  EXPECT_EQ(slurp(lock_file()), std::to_string(first.pid()));  // the second left it alone

  request_close(window);
  ASSERT_EQ(first.wait_for(30s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(Launcher, ServerThatCannotStartGivesExitTwoWithTheLogDialog) {
  // Nobody can create a database below a regular file.
  put(dir_.path() / "file.txt", "x");
  auto app = start({{"DATABASE_URL", "sqlite:///" + (dir_.path() / "file.txt" / "db.sqlite").string()}});
  const std::string dialog = wait_window(app, "^起動エラー$");
  ASSERT_FALSE(dialog.empty()) << drain(app);
  EXPECT_TRUE(windows_of(app.pid(), "^Voramo$").empty());
  request_close(dialog);
  const auto code = app.wait_for(30s);
  const std::string out = drain(app);
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 2) << out;
  EXPECT_NE(out.find("[起動エラー] バックエンドの起動に失敗しました。\nログを確認してください: " + log_file().string()),
            std::string::npos)
      << out;
  EXPECT_NE(slurp(log_file()).find("サーバの起動に失敗しました"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(Launcher, WindowThatCannotOpenGivesExitFourWithKindAndLog) {
  auto app = start({{"DISPLAY", ":" + std::to_string(60000 + ::getpid() % 5000)}});  // no such X server
  const auto code = app.wait_for(60s);
  const std::string out = drain(app);
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 4) << out;
  EXPECT_NE(out.find("[起動エラー] Voramoの起動に失敗しました。\n\nruntime_error: 画面（ディスプレイ）に接続できません\n\nログ: " +
                     log_file().string()),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(lock_file()));
}

// Without the window library (hidden here by a private mount over it) the program still
// starts, and says what to install.
TEST_F(Launcher, MissingWindowComponentGivesExitThreeNamingThePackage) {
  const fs::path lib = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0";
  const std::string probe = run_out({"unshare", "-m", "sh", "-c", "mount --bind /dev/null " + lib.string() + " && echo ok"}, {});
  if (!fs::exists(lib) || text::trim_ascii(probe) != "ok") GTEST_SKIP() << "cannot hide the library here: " << probe;

  process::Options o;
  o.argv = {"unshare", "-m", "sh", "-c",
            "mount --bind /dev/null " + lib.string() + " && exec " + (dir_.path() / "prefix" / "bin" / "voramo").string()};
  o.env = env_;
  o.env["DISPLAY"] = std::nullopt;  // stderr is then the only channel: nothing to click away
  o.capture_stdout = true;
  o.merge_stderr = true;
  auto app = process::spawn(o);
  const auto code = app.wait_for(60s);
  const std::string out = drain(app);
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 3) << out;
  EXPECT_NE(out.find("[起動エラー] 画面を表示する部品（WebKitGTK 4.1）がインストールされていません。"), std::string::npos) << out;
  EXPECT_NE(out.find("libwebkit2gtk-4.1-0"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(lock_file()));
}

}  // namespace
