/*
 * Gives each engine error kind its user-visible Japanese text; a value outside the enumerators
 * reads as cancelled.
 */
#include "DuvelaMacCore/Engine/EngineError.h"

namespace duvela {

std::string EngineError::description() const {
    switch (kind) {
        case Kind::cancelled:
            return "取り消されました";
        case Kind::modeNotReady:
            return "仮想ディスプレイの解像度が決まりませんでした";
        case Kind::noPermission:
            return "画面収録の許可がありません";
    }
    return "取り消されました";
}

}  // namespace duvela
