// A locale whose decimal separator is a comma (de_DE.UTF-8), for tests that check that the program
// writes its numbers the same way whatever the user's locale. The machine may have no such locale
// compiled: it is then compiled with localedef into a temporary folder named by LOCPATH.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_env.h"

namespace zerny::test {

// Switches the whole process (LC_ALL) to de_DE.UTF-8 while it lives; back to "C" at its end.
class CommaLocale {
public:
    CommaLocale() {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            active_ = true;
            return;
        }
        const std::string target = (dir_.path() / "de_DE.UTF-8").string();
        const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && !std::filesystem::exists(target)) return;
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Whether the locale is in force and really writes "1,5".
    bool active() const { return active_ && *std::localeconv()->decimal_point == ','; }

private:
    TempDir dir_;
    bool active_ = false;
};

}  // namespace zerny::test
