#include "mqtt/mosq_lib.h"

#include <mutex>

#include <mosquitto.h>

namespace tarn {

namespace {
std::mutex& lib_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

int MosqLib::acquire() {
    if (holding) return MOSQ_ERR_SUCCESS;
    std::lock_guard<std::mutex> lock(lib_mutex());
    int rc = mosquitto_lib_init();
    holding = (rc == MOSQ_ERR_SUCCESS);
    return rc;
}

void MosqLib::release() {
    if (!holding) return;
    std::lock_guard<std::mutex> lock(lib_mutex());
    mosquitto_lib_cleanup();
    holding = false;
}

}  // namespace tarn
