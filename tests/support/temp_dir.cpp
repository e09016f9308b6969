// SPDX-License-Identifier: GPL-2.0-or-later
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vok_test {

namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that did not open puts nothing into `content` and only marks streams as failed, so a
    // missing file and an empty one look the same to the caller.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, std::string_view content) {
    const fs::path target = path;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream failed and makes the write do nothing, so this one check
    // covers both steps.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

temp_dir::temp_dir(std::string_view prefix) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

temp_dir::~temp_dir() {
    if (kept_)
        return;
    // The overload with an error code keeps a failed removal from throwing out of a destructor,
    // which would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string temp_dir::file(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

void temp_dir::write(std::string_view relative, std::string_view content) const {
    write_file(file(relative), content);
}

std::string temp_dir::read(std::string_view relative) const {
    return read_file(file(relative));
}

bool temp_dir::exists(std::string_view relative) const {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling link still counts as there.
    return fs::exists(fs::symlink_status(file(relative), ignored));
}

std::vector<std::string> temp_dir::list() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // A directory is iterated in no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vok_test
