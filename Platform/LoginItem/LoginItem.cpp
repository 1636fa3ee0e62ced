#include "Platform/LoginItem/LoginItem.h"

#include "DuvelaBase/SystemErrorText.h"

namespace duvela::platform {

// Shown under the switch, so in the application's language.
std::string LoginItemError::description() const {
    switch (kind) {
        case Kind::noConfigFolder:
            return "設定を置くフォルダが見つかりません";
        case Kind::invalidExecutable:
            return "このプログラムの場所からは、ログイン時に開けません";
        case Kind::system:
            return systemErrorText(code);
    }
    return systemErrorText(code);
}

}  // namespace duvela::platform
