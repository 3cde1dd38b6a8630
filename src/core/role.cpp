#include "core/role.h"

namespace tarn {

Role& role() {
    static Role instance;
    return instance;
}

}  // namespace tarn
