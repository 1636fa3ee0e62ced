// The words a person reads for a system error: the one table every text that carries an error
// number goes through. The application speaks Japanese whatever the desktop's locale, so the C
// library's strerror (English, or whatever LC_MESSAGES says) never reaches a text. Errors a person
// can meet have a sentence of their own; the rest are named by their number.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace duvela {

// The Japanese text for `code` (an errno value). Plain text, without phrase marks: a caller that
// splices it into a marked text escapes it as outside text.
inline std::string systemErrorText(int code) {
    switch (code) {
        case ENOENT:
            return "ファイルまたはフォルダが見つかりません";
        case EACCES:
        case EPERM:
            return "アクセスする権限がありません";
        case EROFS:
            return "読み取り専用の場所です";
        case ENOSPC:
        case EDQUOT:
            return "ディスクの空きが足りません";
        case ENOTDIR:
            return "フォルダではないものがパスの途中にあります";
        case EISDIR:
            return "ファイルではなくフォルダです";
        case EEXIST:
            return "同じ名前のものがすでにあります";
        case ENOTEMPTY:
            return "フォルダが空ではありません";
        case ENAMETOOLONG:
            return "名前が長すぎます";
        case ELOOP:
            return "シンボリックリンクがループしています";
        case EXDEV:
            return "別のディスクへは名前の変更で移せません";
        case EBUSY:
        case ETXTBSY:
            return "使用中です";
        case EIO:
            return "ディスクの読み書きに失敗しました";
        case ENOMEM:
            return "メモリが足りません";
        case EMFILE:
        case ENFILE:
            return "開いているファイルが多すぎます";
        case EADDRINUSE:
            return "このポートはほかのプログラムが使っています";
        case EADDRNOTAVAIL:
            return "このアドレスはこのコンピュータでは使えません";
        case ECONNREFUSED:
            return "接続を断られました";
        case ETIMEDOUT:
            return "時間内に応答がありません";
        case ENETUNREACH:
        case EHOSTUNREACH:
            return "ネットワークに届きません";
        case ENETDOWN:
            return "ネットワークが使えません";
        case ENODEV:
        case ENXIO:
            return "装置が見つかりません";
        case EINVAL:
            return "値が正しくありません";
        default:
            return "システムエラー " + std::to_string(code);
    }
}

// The same for an error code of the standard library: the system's numbers through the table,
// another category's by its number with the category's name.
inline std::string systemErrorText(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return systemErrorText(error.value());
    return std::string("エラー ") + error.category().name() + " " + std::to_string(error.value());
}

}  // namespace duvela
