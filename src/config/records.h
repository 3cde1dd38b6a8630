// Base records of a port, a device and a channel (parameter), with the readers of the
// keys every kind of port, device and channel has. Value types, copied freely.
//
// Filled on the supervisor's thread while the configuration is read; read-only and shared
// by the workers without locks afterwards.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.h"

namespace tarn {

class PortBase {
public:
    // Declared for the virtual destructor's sake; keeps the records cheaply movable.
    PortBase() = default;
    PortBase(const PortBase&) = default;
    PortBase(PortBase&&) = default;
    PortBase& operator=(const PortBase&) = default;
    PortBase& operator=(PortBase&&) = default;

    virtual bool validate() { return true; }
    virtual bool fill(const nlohmann::json& port);
    virtual void print() const;
    virtual ~PortBase() = default;

    uint32_t rto = 60;
    uint32_t sto = 60;
    uint32_t poll_interval = 60;
    std::string type;
    std::string name;
    ConfigTcp tcp;
    // Why the last fill returned false, for the line that explains an empty port list.
    std::string skip_reason;
};

// No virtual destructor: devices are always held and destroyed as their concrete type.
class DeviceBase {
public:
    virtual bool fill(const nlohmann::json& device, const nlohmann::json& parameter_sets);
    virtual void print() const;

    // Finds the parameter set whose "cname" equals this device's cname; copies it into
    // `entry`. Throws the JSON library's type error for an unreadable element.
    bool find_par_node(const nlohmann::json& parameter_sets, nlohmann::json& entry) const;
    // The same without the copy: the set inside `parameter_sets`, or nullptr when there is
    // none. A parameter set can hold a hundred thousand channels; every device of its class
    // reads it, and a copy per device would double the memory the file takes.
    const nlohmann::json* find_par_set(const nlohmann::json& parameter_sets) const;

    int32_t sid = 0;
    std::string name;
    std::string cname;

protected:
    DeviceBase() = default;
    DeviceBase(const DeviceBase&) = default;
    DeviceBase(DeviceBase&&) = default;
    DeviceBase& operator=(const DeviceBase&) = default;
    DeviceBase& operator=(DeviceBase&&) = default;
    ~DeviceBase() = default;
};

class ParamBase {
public:
    ParamBase() = default;
    ParamBase(const ParamBase&) = default;
    ParamBase(ParamBase&&) = default;
    ParamBase& operator=(const ParamBase&) = default;
    ParamBase& operator=(ParamBase&&) = default;

    virtual bool fill(const nlohmann::json& channel);
    virtual void print() const;
    virtual ~ParamBase() = default;

    std::string name;
    std::string value_type;
    double scale = 1.0;  // only shown in the print line
};

}  // namespace tarn
