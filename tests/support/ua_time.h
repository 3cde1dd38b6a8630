// An OPC UA instant from its calendar fields (UTC), for tests that need a known time.
#pragma once

#include <cstdint>

#include <open62541/types.h>

namespace tarn::test {

inline UA_DateTime ua_time(int16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t min = 0,
                           uint16_t sec = 0, uint16_t ms = 0) {
    UA_DateTimeStruct t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.min = min;
    t.sec = sec;
    t.milliSec = ms;
    return UA_DateTime_fromStruct(t);
}

}  // namespace tarn::test
