/*
 * Checks that systemErrorText gives its own Japanese wording for common errors, whether they come
 * as an errno value or as a std::error_code.
 */
#include "DuvelaBase/SystemErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <filesystem>

namespace duvela {
namespace {

TEST(SystemErrorText, ErrorsAPersonMeetsReadInJapaneseAndTheRestByNumber) {
    struct Row {
        int code;
        const char* text;
    };
    // EACCES and EPERM share one text. EOWNERDEAD has no wording, so its Linux number, 130, is
    // shown instead.
    const Row rows[] = {
        {ENOENT, "ファイルまたはフォルダが見つかりません"},
        {EACCES, "アクセスする権限がありません"},
        {EPERM, "アクセスする権限がありません"},
        {EROFS, "読み取り専用の場所です"},
        {ENOSPC, "ディスクの空きが足りません"},
        {ENOTDIR, "フォルダではないものがパスの途中にあります"},
        {EADDRINUSE, "このポートはほかのプログラムが使っています"},
        {EOWNERDEAD, "システムエラー 130"},
    };
    for (const auto& row : rows) EXPECT_EQ(systemErrorText(row.code), row.text) << row.code;
}

TEST(SystemErrorText, AnErrorCodeOfTheSystemGoesThroughTheSameTableWhateverTheLocale) {
    // A message taken from the C library could follow the locale, so this one must stay Japanese
    // under "C".
    std::setlocale(LC_ALL, "C");
    std::error_code error;
    (void)std::filesystem::file_size("/nonexistent/duvela-check", error);
    ASSERT_TRUE(error);
    EXPECT_EQ(systemErrorText(error), "ファイルまたはフォルダが見つかりません");
    EXPECT_EQ(systemErrorText(std::make_error_code(std::errc::read_only_file_system)),
              "読み取り専用の場所です");
}

}  // namespace
}  // namespace duvela
