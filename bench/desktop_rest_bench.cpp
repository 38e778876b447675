// The desktop program at rest beside the headless one, both started as
// launch at login starts them (`--background`) and run side by side: the
// resident and proportional memory of every process each owns (the browser
// engine's included), 10 s after start and after 70 s; the CPU time used over
// 60 s with the window never shown; the time from the tray's "打开服务端设置"
// to the page's first paint; the same memory and CPU after the window was
// shown once and closed again; and the time the kept page takes to come back
// at a second show. Run under xvfb-run and dbus-run-session
// (bench/desktop_rest_bench.sh). CPU_SECONDS shortens the 60 s windows over
// which CPU is measured (CI's toy run).
//
// The window is watched as an operator sees it, through the X server: the
// first paint is the first moment the page's green buttons are on screen,
// and the window is closed as a window manager's close button closes it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/server_process.hpp"
#include "support/tray_menu.hpp"
#include "support/x_windows.hpp"

using namespace std::chrono_literals;
namespace test = ruk::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
  double rss_mb = 0;
  double pss_mb = 0;
};

struct Process {
  pid_t pid;
  std::string name;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command's name.
std::vector<std::string> stat_fields(pid_t pid, std::string* name = nullptr) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto open = stat.find(" (");
  auto close = stat.rfind(") ");
  if (open == std::string::npos || close == std::string::npos) return {};
  if (name) *name = stat.substr(open + 2, close - open - 2);
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The program and every process below it.
std::vector<Process> tree(pid_t root) {
  std::vector<Process> found;
  std::map<pid_t, std::vector<Process>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string name;
    auto f = stat_fields(pid, &name);
    if (f.size() < 2 || f[0] == "Z") continue;
    children[std::atoi(f[1].c_str())].push_back({pid, name});
    if (pid == root) found.push_back({pid, name});
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& c : children[found[i].pid]) found.push_back(c);
  }
  return found;
}

Usage usage_of(pid_t pid) {
  Usage u;
  std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    double kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) u.rss_mb = kb / 1024;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1) u.pss_mb = kb / 1024;
  }
  return u;
}

// CPU seconds of each process of the program's tree; the program's own
// count includes its ended children's.
std::map<pid_t, std::pair<std::string, double>> cpu_seconds(pid_t root) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, std::pair<std::string, double>> each;
  for (const auto& p : tree(root)) {
    auto f = stat_fields(p.pid);
    if (f.size() < 15) continue;
    // utime, stime; for the program also its reaped children's.
    double seconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    if (p.pid == root) seconds += (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
    each[p.pid] = {p.name, seconds};
  }
  return each;
}

// CPU seconds of the live threads of the program's tree, by process and
// thread name ("WebKitWebProces/JSC Heap Helper").
std::map<std::string, double> cpu_by_thread(pid_t root) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<std::string, double> each;
  for (const auto& p : tree(root)) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(p.pid) + "/task", ec)) {
      std::string name;
      std::string stat = read_file(task.path() / "stat");
      auto open = stat.find(" (");
      auto close = stat.rfind(") ");
      if (open == std::string::npos || close == std::string::npos) continue;
      name = stat.substr(open + 2, close - open - 2);
      std::istringstream rest(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string x; rest >> x;) f.push_back(x);
      if (f.size() < 13) continue;
      each[p.name + "/" + name] += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    }
  }
  return each;
}

double total_of(const std::map<pid_t, std::pair<std::string, double>>& each) {
  double total = 0;
  for (const auto& [pid, entry] : each) total += entry.second;
  return total;
}

struct Snapshot {
  Usage total;
  std::vector<std::pair<Process, Usage>> each;
  int engine_processes = 0;
};

Snapshot snapshot(pid_t root) {
  Snapshot s;
  for (const auto& p : tree(root)) {
    Usage u = usage_of(p.pid);
    s.total.rss_mb += u.rss_mb;
    s.total.pss_mb += u.pss_mb;
    s.each.push_back({p, u});
    if (p.name.starts_with("WebKit")) ++s.engine_processes;
  }
  return s;
}

void print_snapshot(const char* when, const Snapshot& desktop, const Snapshot& headless) {
  std::printf("%-34s desktop %6.1f MB resident %6.1f MB proportional (%d engine processes) | "
              "headless %5.1f / %5.1f MB | proportional difference %+.1f MB\n",
              when, desktop.total.rss_mb, desktop.total.pss_mb, desktop.engine_processes,
              headless.total.rss_mb, headless.total.pss_mb,
              desktop.total.pss_mb - headless.total.pss_mb);
  for (const auto& [p, u] : desktop.each) {
    std::printf("%-34s   %-20s %6.1f / %6.1f MB\n", "", p.name.c_str(), u.rss_mb, u.pss_mb);
  }
}

// CPU of both programs over `window`, as a percentage of one core, with the
// desktop program's share by process.
struct Cpu {
  double desktop = 0;
  double headless = 0;
  std::vector<std::pair<std::string, double>> desktop_each;
  // The busiest threads of each program (live ones), by name.
  std::vector<std::pair<std::string, double>> desktop_threads;
  std::vector<std::pair<std::string, double>> headless_threads;
};

std::vector<std::pair<std::string, double>> busiest(const std::map<std::string, double>& before,
                                                    const std::map<std::string, double>& after,
                                                    double seconds) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, total] : after) {
    double delta = total - (before.contains(name) ? before.at(name) : 0);
    if (delta > 0) out.push_back({name, delta / seconds * 100});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > 4) out.resize(4);
  return out;
}

Cpu cpu_over(pid_t desktop, pid_t headless, std::chrono::seconds window) {
  auto d0 = cpu_seconds(desktop);
  double h0 = total_of(cpu_seconds(headless));
  auto dt0 = cpu_by_thread(desktop), ht0 = cpu_by_thread(headless);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);  // a measuring window, not a wait
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto d1 = cpu_seconds(desktop);
  auto dt1 = cpu_by_thread(desktop), ht1 = cpu_by_thread(headless);
  Cpu cpu;
  cpu.desktop = (total_of(d1) - total_of(d0)) / seconds * 100;
  cpu.headless = (total_of(cpu_seconds(headless)) - h0) / seconds * 100;
  for (const auto& [pid, entry] : d1) {
    double before = d0.contains(pid) ? d0.at(pid).second : 0;
    cpu.desktop_each.push_back({entry.first, (entry.second - before) / seconds * 100});
  }
  cpu.desktop_threads = busiest(dt0, dt1, seconds);
  cpu.headless_threads = busiest(ht0, ht1, seconds);
  return cpu;
}

void print_cpu(const char* when, const Cpu& cpu) {
  std::printf("%-34s desktop %.3f %% of a core | headless %.3f %% | difference %+.3f %%\n", when,
              cpu.desktop, cpu.headless, cpu.desktop - cpu.headless);
  for (const auto& [name, percent] : cpu.desktop_each) {
    std::printf("%-34s   %-20s %.3f %%\n", "", name.c_str(), percent);
  }
  auto threads = [](const char* who, const std::vector<std::pair<std::string, double>>& list) {
    std::printf("%-34s   busiest threads, %s:", "", who);
    for (const auto& [name, percent] : list) std::printf(" %s %.3f %%;", name.c_str(), percent);
    std::printf("\n");
  };
  threads("desktop", cpu.desktop_threads);
  threads("headless", cpu.headless_threads);
}

// Memory now, CPU over the next `window`, memory after it.
void rest(const char* before, const char* cpu_label, std::chrono::seconds window,
          const char* after, pid_t desktop, pid_t headless) {
  print_snapshot(before, snapshot(desktop), snapshot(headless));
  print_cpu(cpu_label, cpu_over(desktop, headless, window));
  print_snapshot(after, snapshot(desktop), snapshot(headless));
}

// --- the window, through the X server ------------------------------------

// Pixels of the page's green buttons (#09b51f) in the band of the form row.
int green_pixels(const test::XWindows& x, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(x.display(), w, &attrs)) return 0;
  XImage* image = XGetImage(x.display(), w, 0, 60, static_cast<unsigned>(attrs.width), 100,
                            AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  int count = 0;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      unsigned long p = XGetPixel(image, x, y);
      if (((p >> 16) & 0xff) == 0x09 && ((p >> 8) & 0xff) == 0xb5 && (p & 0xff) == 0x1f) ++count;
    }
  }
  XDestroyImage(image);
  return count;
}

// From the tray's "打开服务端设置" to the page's buttons on screen, in ms;
// -1 when that never came.
double show_and_time_first_paint(const test::XWindows& x, pid_t pid) {
  auto clicked = Clock::now();
  if (!test::click_tray_menu_item(pid, "打开服务端设置")) return -1;
  double ms = -1;
  test::eventually(
      [&] {
        auto w = x.shown_window_of(pid);
        if (!w || green_pixels(x, *w) < 200) return false;
        ms = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
        return true;
      },
      30s, 5ms);
  return ms;
}

bool close_window(const test::XWindows& x, pid_t pid) {
  auto w = x.shown_window_of(pid);
  if (!w) return false;
  x.close(*w);
  return test::eventually([&] { return !x.shown_window_of(pid); }, 10s);
}

std::vector<std::string> program_env(const test::TempDir& xdg) {
  for (const char* dir : {"config", "cache", "runtime"}) std::filesystem::create_directories(xdg.path() / dir);
  std::filesystem::permissions(xdg.path() / "runtime", std::filesystem::perms::owner_all);
  return {"DISPLAY=" + test::env_or_empty("DISPLAY"),
          "XAUTHORITY=" + test::env_or_empty("XAUTHORITY"),
          "DBUS_SESSION_BUS_ADDRESS=" + test::env_or_empty("DBUS_SESSION_BUS_ADDRESS"),
          "GDK_BACKEND=x11",
          "XDG_CONFIG_HOME=" + (xdg.path() / "config").string(),
          "XDG_CACHE_HOME=" + (xdg.path() / "cache").string(),
          "XDG_RUNTIME_DIR=" + (xdg.path() / "runtime").string()};
}

}  // namespace

int main() {
  if (!test::has_display_and_bus()) {
    std::fprintf(stderr, "needs a display and a session bus: run under xvfb-run and dbus-run-session\n");
    return 2;
  }
  // A desktop session's own GTK programs have long set GTK's cached GL
  // visuals on the root window before anything starts at login; on a bare
  // X server the first GTK program probes GL (and maps its driver) to set
  // them. This process plays the session's part unless told not to.
  if (test::env_or_empty("BARE_DISPLAY").empty()) gtk_init_check(nullptr, nullptr);
  test::XWindows x;
  if (!x.connected()) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }

  // The panel's tray host, as on a desktop.
  test::TrayHost tray_host;
  if (!test::eventually([&] { return tray_host.ready(); }, 10s)) {
    std::fprintf(stderr, "no tray host on the bus\n");
    return 2;
  }

  // FIRST_PAINTS=n: only the first paint, of n programs started one after
  // another, each shown once from the tray (the time varies from start to
  // start more than the rest of the figures do).
  if (int runs = std::atoi(test::env_or_empty("FIRST_PAINTS").c_str()); runs > 0) {
    std::vector<double> paints;
    for (int i = 0; i < runs; ++i) {
      test::TempDir xdg;
      test::ServerProcess program(test::seeded_config(), program_env(xdg));
      program.set_arguments({"--background"});
      program.start();
      if (!test::eventually([&] { return !test::tray_menu_labels(program.pid()).empty(); }, 30s)) {
        std::fprintf(stderr, "the desktop program has no tray menu\n");
        return 1;
      }
      std::this_thread::sleep_for(2s);  // at rest before the show, as at login
      paints.push_back(show_and_time_first_paint(x, program.pid()));
      std::printf("\"打开服务端设置\" to first paint, start %d: %.0f ms\n", i + 1, paints.back());
    }
    std::sort(paints.begin(), paints.end());
    std::printf("first paint over %d starts: least %.0f ms, median %.0f ms, most %.0f ms\n", runs,
                paints.front(), paints[paints.size() / 2], paints.back());
    return 0;
  }

  const int window_seconds = [] {
    int s = std::atoi(test::env_or_empty("CPU_SECONDS").c_str());
    return s > 0 ? s : 60;
  }();
  const std::chrono::seconds window(window_seconds);
  // A label holding the window's length plus `offset` seconds.
  auto over = [&](const char* format, int offset) {
    char text[64];
    std::snprintf(text, sizeof text, format, window_seconds + offset);
    return std::string(text);
  };

  test::TempDir xdg_desktop, xdg_headless;
  test::ServerProcess desktop(test::seeded_config(), program_env(xdg_desktop));
  test::ServerProcess headless(test::seeded_config(), program_env(xdg_headless));
  desktop.set_arguments({"--background"});
  headless.set_arguments({"--background", "--headless"});
  auto started = Clock::now();
  desktop.start();
  headless.start();
  const pid_t d = desktop.pid(), h = headless.pid();
  if (!test::eventually([&] { return !test::tray_menu_labels(d).empty(); }, 30s)) {
    std::fprintf(stderr, "the desktop program has no tray menu\n");
    return 1;
  }

  std::printf("== never shown (started with --background, as at login)\n");
  std::this_thread::sleep_until(started + 10s);
  rest("10 s after start", over("CPU over %d s hidden", 0).c_str(), window,
       over("%d s after start", 10).c_str(), d, h);

  std::printf("== shown once from the tray, then closed\n");
  double first_paint = show_and_time_first_paint(x, d);
  std::printf("%-34s %.0f ms\n", "\"打开服务端设置\" to first paint", first_paint);
  std::this_thread::sleep_for(5s);  // the page at rest on screen before it is closed
  print_snapshot("shown, 5 s after first paint", snapshot(d), snapshot(h));
  if (!close_window(x, d)) {
    std::fprintf(stderr, "the window did not close\n");
    return 1;
  }
  print_cpu("CPU over the first 5 s closed", cpu_over(d, h, 5s));
  rest("5 s after closing", over("CPU over the next %d s closed", 0).c_str(), window,
       over("%d s after closing", 5).c_str(), d, h);

  std::printf("== shown again: the kept page\n");
  double again = show_and_time_first_paint(x, d);
  std::printf("%-34s %.0f ms\n", "\"打开服务端设置\" to the page on screen", again);
  close_window(x, d);

  // The program drops a page hidden for ten minutes; a test start
  // (`--automation`, which also sets up the engine at start) shortens that.
  std::printf("== dropped once hidden long (an automation start, the wait shortened to 5 s)\n");
  desktop.stop();
  test::TempDir xdg_dropping;
  auto env = program_env(xdg_dropping);
  env.push_back("RUK_TEST_PAGE_DROP_SECONDS=5");
  test::ServerProcess dropping(test::seeded_config(), env);
  dropping.set_arguments({"--automation", "--background"});
  dropping.start();
  const pid_t p = dropping.pid();
  if (!test::eventually([&] { return !test::tray_menu_labels(p).empty(); }, 30s)) {
    std::fprintf(stderr, "the desktop program has no tray menu\n");
    return 1;
  }
  std::printf("%-34s %.0f ms\n", "\"打开服务端设置\" to first paint", show_and_time_first_paint(x, p));
  std::this_thread::sleep_for(5s);
  print_snapshot("shown, 5 s after first paint", snapshot(p), snapshot(h));
  if (!close_window(x, p)) {
    std::fprintf(stderr, "the window did not close\n");
    return 1;
  }
  auto page_process_gone = [&] {
    auto names = test::engine_processes(p);
    return std::none_of(names.begin(), names.end(),
                        [](const std::string& n) { return n.starts_with("WebKitWebProces"); });
  };
  if (!test::eventually(page_process_gone, 60s)) {
    std::fprintf(stderr, "the page was not dropped\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);
  print_snapshot("dropped, 5 s after", snapshot(p), snapshot(h));
  print_cpu(over("CPU over the next %d s dropped", 0).c_str(), cpu_over(p, h, window));
  std::printf("%-34s %.0f ms\n", "\"打开服务端设置\" to the page made anew",
              show_and_time_first_paint(x, p));
  close_window(x, p);
  return 0;
}
