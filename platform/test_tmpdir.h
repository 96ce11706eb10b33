// A private temporary directory for one test, removed with its contents at the
// end, so tests running in parallel never share paths.
#ifndef VORN_PLATFORM_TEST_TMPDIR_H
#define VORN_PLATFORM_TEST_TMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zult_test {

// Owns one directory from construction to destruction; the paths it hands out are of use only
// while the object lives.
class TempDir {
public:
    TempDir()
    {
        // A string of its own, since mkdtemp writes the chosen name over the six X characters.
        std::string templ = (std::filesystem::temp_directory_path() / "vorn-os-XXXXXX").string();
        char *made = mkdtemp(templ.data());
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        // The error_code form reports a failed removal without throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream out(file(name), std::ios::binary);
        out << content;
        // The stream closes on return, so the caller can read the content back at once.
        return file(name);
    }

    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

} // namespace zult_test

#endif
