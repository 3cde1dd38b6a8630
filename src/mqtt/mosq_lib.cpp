#include "mqtt/mosq_lib.h"

#include <atomic>
#include <mutex>

#include <mosquitto.h>

namespace tarn {

namespace {
std::mutex& lib_mutex() {
    static std::mutex m;
    return m;
}
// A TLS connect has set up the library's TLS state since the last release.
std::atomic<bool> tls_set_up{false};
}  // namespace

int start_connect(bool tls, const std::function<int()>& start) {
    if (!tls || tls_set_up.load(std::memory_order_acquire)) return start();
    std::lock_guard<std::mutex> lock(lib_mutex());
    int rc = start();
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_TLS) tls_set_up.store(true, std::memory_order_release);
    return rc;
}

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
    // The last cleanup may tear the TLS state down; the next TLS connects set it up again.
    tls_set_up.store(false, std::memory_order_release);
    holding = false;
}

}  // namespace tarn
