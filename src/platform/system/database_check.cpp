#include "platform/system/database_check.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>
#include <memory>

#include "common/system_error.h"

namespace zerny::platform {

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Whether SQLite's answer says the file is damaged rather than out of reach for now.
bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

} // namespace

Result<DatabaseCheck> check_database_file(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return DatabaseCheck{DatabaseCheck::Found::missing, {}};
        return Error("lstat " + file.string() + ": " + system_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) return Error(file.string() + " is not a regular file");

    sqlite3* opened = nullptr;
    const int open_code =
        sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_PRIVATECACHE, nullptr);
    std::unique_ptr<sqlite3, CloseDatabase> db(opened);
    auto failed = [&](int code) -> Result<DatabaseCheck> {
        std::string why = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code);
        if (is_damage(code)) return DatabaseCheck{DatabaseCheck::Found::damaged, std::move(why)};
        return Error("check " + file.string() + ": " + why);
    };
    if (open_code != SQLITE_OK) return failed(open_code);
    sqlite3_extended_result_codes(db.get(), 1);

    sqlite3_stmt* prepared = nullptr;
    // Reading the schema is the first read of the file: a file that is no database fails here.
    const int prepare_code = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &prepared, nullptr);
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
    if (prepare_code != SQLITE_OK) return failed(prepare_code);
    // One row "ok" for a whole database, else one row per fault found.
    const int step_code = sqlite3_step(statement.get());
    if (step_code == SQLITE_DONE) return Error("check " + file.string() + ": the quick check answered nothing");
    if (step_code != SQLITE_ROW) return failed(step_code);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const std::string first = text ? text : "";
    if (first == "ok") return DatabaseCheck{DatabaseCheck::Found::sound, {}};
    return DatabaseCheck{DatabaseCheck::Found::damaged, first};
}

} // namespace zerny::platform
