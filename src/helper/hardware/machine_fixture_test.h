// A scratch machine for the hardware readers: a fixture tree that every
// fixed system path is redirected into, and fake lsblk, lspci and lsusb
// first on PATH. A fake answers with the file out/<tool>/<last argument>
// (exit status 1 when there is none, or the number in <file>.status) and
// records every call, one "[arg]" per argument, in calls/<tool>.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hardware/cache.h"
#include "test_util.h"

namespace orrery::hardware {

class MachineTest : public ::testing::Test {
 protected:
  MachineTest()
      : root_env_("ORRERY_TEST_ROOT", root_.path()),
        path_env_("PATH", root_.path() + "/bin:" + OldPath()) {
    for (const char* tool : {"lsblk", "lspci", "lsusb"}) WriteTool(tool);
    std::filesystem::create_directories(root_.path() + "/calls");
    ResetCaches();
  }
  ~MachineTest() override { ResetCaches(); }

  // Writes a file below the fixture root ("/sys/..." style paths).
  void Put(const std::string& path, const std::string& content) const {
    root_.Write(Relative(path), content);
  }
  void Dir(const std::string& path) const {
    std::filesystem::create_directories(root_.path() + path);
  }
  void Remove(const std::string& path) const { std::filesystem::remove_all(root_.path() + path); }

  // What the fake tool prints when its last argument is key.
  void ToolOutput(const std::string& tool, const std::string& key, const std::string& out,
                  int status = 0) const {
    root_.Write("out/" + tool + "/" + key, out);
    if (status != 0) root_.Write("out/" + tool + "/" + key + ".status", std::to_string(status));
  }
  void LsblkOutput(const std::string& out, int status = 0) const {
    ToolOutput("lsblk", "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID", out, status);
  }
  std::string Calls(const std::string& tool) const {
    return test::ReadFile(root_.path() + "/calls/" + tool);
  }

  // A network interface: /sys/class/net/<name> with device/uevent and address.
  void Interface(const std::string& name, const std::string& uevent,
                 const std::string& address) const {
    Put("/sys/class/net/" + name + "/device/uevent", uevent);
    Put("/sys/class/net/" + name + "/address", address);
  }

  const std::string& root() const { return root_.path(); }

 private:
  // TempDir::Write joins paths, and an absolute one would escape the root.
  static std::string Relative(const std::string& path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    return path.substr(i);
  }

  static std::string OldPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  void WriteTool(const std::string& tool) const {
    const std::string& r = root_.path();
    std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
        r + "/calls/" + tool +
        "'\n"
        "echo >> '" +
        r + "/calls/" + tool +
        "'\n"
        "for last; do :; done\n"
        "f='" +
        r + "/out/" + tool +
        "/'\"$last\"\n"
        "[ -f \"$f\" ] || exit 1\n"
        "cat \"$f\"\n"
        "[ -f \"$f.status\" ] && exit \"$(cat \"$f.status\")\"\n"
        "exit 0\n";
    std::string path = root_.Write("bin/" + tool, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  test::TempDir root_;
  test::ScopedEnv root_env_;
  test::ScopedEnv path_env_;
};

}  // namespace orrery::hardware
