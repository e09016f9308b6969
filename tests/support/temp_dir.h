// SPDX-License-Identifier: GPL-2.0-or-later
// The one scratch directory of the tests and the bench, made fresh under the
// system's temporary area and removed with everything in it at the end, and
// the files they read and write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok_test {

// Where the program finds its configuration file in such a directory, when
// XDG_CONFIG_HOME points at "xdg" there.
constexpr const char *config_path = "xdg/vok/vokrc";

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Creates missing parent directories; throws when the file cannot be written.
void write_file(const std::string &path, std::string_view content);

class temp_dir {
  public:
    // `prefix` starts the directory's name, so that one left behind by a
    // crash tells whose it was.
    explicit temp_dir(std::string_view prefix = "vok-test");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view relative) const;
    // Creates missing parent directories.
    void write(std::string_view relative, std::string_view content) const;
    // The whole file; empty when it cannot be read.
    std::string read(std::string_view relative) const;
    bool exists(std::string_view relative) const;
    // The configuration file the program will find (at config_path).
    void write_config(std::string_view content) const { write(config_path, content); }
    // Names of the entries at the top level, sorted.
    std::vector<std::string> list() const;
    // Left in place at the end, for a look at what a run wrote.
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

} // namespace vok_test
