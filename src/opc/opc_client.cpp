#include "opc/opc_client.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "opc/tcp_checker.h"
#include "opc/topics.h"

namespace tarn {

namespace {
constexpr std::chrono::seconds kTcpRetryPause{3};
}  // namespace

OpcClient::OpcClient(const OpcPort& port, std::shared_ptr<ChangedConfig>& run_control)
    : opc_port(port), run_control(run_control) {}

OpcClient::~OpcClient() {
    try {
        spdlog::debug("OpcClient::dtor");
        last_value.clear();
        spdlog::debug("OpcClient::dtor clear value");
    } catch (...) {
    }
    try {
        if (ua_client) {
            spdlog::debug("OpcClient::dtor client delete 1");
            ua_client.reset();
            spdlog::debug("OpcClient::dtor client delete 2");
        }
    } catch (...) {
    }
    try {
        spdlog::debug("OpcClient::dtor finished");
    } catch (...) {
    }
}

void OpcClient::make_connection_string() {
    try {
        std::string url = opc_port.tcp.url + ":" + std::to_string(opc_port.tcp.port);
        endpoint_url = std::move(url);
    } catch (const std::exception& e) {
        spdlog::error("Making connection string exception: {}", e.what());
    }
}

bool OpcClient::waitForTcp() {
    try {
        TcpChecker checker(opc_port.tcp.url, static_cast<uint16_t>(opc_port.tcp.port));
        while (!checker.check()) {
            spdlog::error("TCP connection to OPC server {} lost", opc_port.tcp.url);
            if (run_control->is_changed()) return false;
            std::this_thread::sleep_for(kTcpRetryPause);
        }
        spdlog::info("TCP connection to OPC server {} OK", opc_port.tcp.url);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("OpcClient:waitForTcp exception: {}", e.what());
        return false;
    }
}

bool OpcClient::connect(bool reconnect) {
    // A session is up only after this call says so; until then nothing may use it.
    connected = false;
    if (reconnect) {
        spdlog::debug("OpcClient::connect: reconnect");
        try {
            last_value.clear();
            spdlog::debug("OpcClient::connect1 client delete 1");
            ua_client.reset();
            spdlog::debug("OpcClient::connect1 client delete 2");
            spdlog::debug("OpcClient::connect1 client delete ");
        } catch (const std::exception&) {
            spdlog::debug("OpcClient::connect1: clear exception");
        }
    } else {
        make_connection_string();
    }

    try {
        spdlog::debug("OpcClient::connect: wait for tcp");
        if (!waitForTcp()) {
            spdlog::error("TCP connection to OPC UA server failed");
            return false;
        }
        spdlog::debug("OpcClient::connect tcp connected {}", endpoint_url);

        ua_client.reset(UA_Client_new());
        if (!ua_client) throw std::runtime_error("UA_Client_new failed");
        spdlog::debug("OpcClient::connect client created");
        UA_ClientConfig_setDefault(UA_Client_getConfig(ua_client.get()));

        const UA_StatusCode status = UA_Client_connect(ua_client.get(), endpoint_url.c_str());
        spdlog::debug("OpcClient::connect ua connected");
        if (status == UA_STATUSCODE_GOOD) {
            last_value.clear();
            spdlog::debug("OpcClient::connect2 var init");
            connected = true;
            return true;
        }
        spdlog::error("The connection failed with status code {}", UA_StatusCode_name(status));
        spdlog::debug("OpcClient::connect2 client delete 1");
        ua_client.reset();
        spdlog::debug("OpcClient::connect2 client delete 2");
        spdlog::debug("OpcClient::connect2 client delete 3");
        return false;
    } catch (const std::exception& e) {
        spdlog::error("OpcClient::connect exception: {}", e.what());
        return false;
    }
}

UA_StatusCode OpcClient::read_value(const UA_NodeId& node, UA_Variant* out) {
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    return UA_Client_readValueAttribute(ua_client.get(), node, out);
}

UA_StatusCode OpcClient::write_value_attribute(const UA_NodeId& node, const UA_Variant& value) {
    if (!ua_client) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    return UA_Client_writeValueAttribute(ua_client.get(), node, &value);
}

bool OpcClient::find_param(const std::string& topic, OpcParam& out) const {
    std::string cname, sid, name;
    if (!parse_topic(topic, cname, sid, name)) return false;
    spdlog::debug("OpcClient::find_param cname: {}, sid: {}, param: {}", cname, sid, name);
    return opc_port.findParam(cname, sid, name, out);
}

void OpcClient::make_sub_topics(std::vector<std::string>& topics) const {
    tarn::make_sub_topics(opc_port, topics);
}

void OpcClient::make_topic(std::string& out, const OpcDevice& device, const OpcParam& param) const {
    tarn::make_topic(out, device, param);
}

}  // namespace tarn
