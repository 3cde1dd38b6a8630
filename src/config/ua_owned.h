// Owners for open62541 values that the library allocates inside (strings, variants,
// service responses, ...): a value of a type of the library's type table, freed with its
// owner through that table (UA_clear), so that no path out of a function leaks it and no
// caller has a clear of its own to remember. ua_handles.h names the ones the OPC UA code
// uses; they sit here, below it, so that the configuration code can use them too.
//
// Thread contract: none of their own; an owner is used by the thread that holds it.
// Ownership: an owner holds exactly one value (or one list of values) and frees it once.
// Copying is deleted; moving hands the value over and leaves the source as new.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <open62541/types.h>

namespace tarn {

// A T that is the library's type UA_TYPES[kType], e.g. UaOwned<UA_String, UA_TYPES_STRING>.
// Always in a valid state (initialised, or owning its content), so clearing it is always
// allowed.
template <typename T, std::size_t kType>
class UaOwned {
public:
    UaOwned() { UA_init(&value, type()); }
    // Takes over `owned` (a response the library returned, a copy it made); the caller must
    // not free it.
    explicit UaOwned(const T& owned) : value(owned) {}
    ~UaOwned() { UA_clear(&value, type()); }
    UaOwned(const UaOwned&) = delete;
    UaOwned& operator=(const UaOwned&) = delete;
    UaOwned(UaOwned&& other) noexcept : value(other.value) { UA_init(&other.value, type()); }
    UaOwned& operator=(UaOwned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    // Frees the content; afterwards the value is as new.
    void clear() { UA_clear(&value, type()); }
    // Frees the content and takes `next` over.
    void reset(const T& next) {
        UA_clear(&value, type());
        value = next;
    }
    // Hands the content to the caller, who frees it from now on; the owner is as new.
    T release() {
        const T out = value;
        UA_init(&value, type());
        return out;
    }

    T* get() { return &value; }
    const T* get() const { return &value; }
    T& operator*() { return value; }
    const T& operator*() const { return value; }
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }

    static const UA_DataType* type() { return &UA_TYPES[kType]; }

private:
    T value;
};

// A list of T (UA_TYPES[kType]) whose every element is freed with the list: the results of
// requests that the caller keeps after the responses are gone. Moving hands the elements over.
template <typename T, std::size_t kType>
class UaVector {
public:
    UaVector() = default;
    ~UaVector() { clear(); }
    UaVector(const UaVector&) = delete;
    UaVector& operator=(const UaVector&) = delete;
    UaVector(UaVector&& other) noexcept : items(std::move(other.items)) { other.items.clear(); }
    UaVector& operator=(UaVector&& other) noexcept {
        if (this != &other) {
            clear();
            items.swap(other.items);
        }
        return *this;
    }

    // Frees every element; afterwards the list is empty.
    void clear() {
        for (T& item : items) UA_clear(&item, UA_TYPES + kType);
        items.clear();
    }
    // Frees every element, then holds `count` initialised ones.
    void reset(std::size_t count) {
        clear();
        items.resize(count);
        for (T& item : items) UA_init(&item, UA_TYPES + kType);
    }

    std::size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    // An element, to read or to fill: what it holds when the list is freed is freed with it.
    T& operator[](std::size_t i) { return items[i]; }
    const T& operator[](std::size_t i) const { return items[i]; }
    T* begin() { return items.data(); }
    T* end() { return items.data() + items.size(); }
    const T* begin() const { return items.data(); }
    const T* end() const { return items.data() + items.size(); }

private:
    std::vector<T> items;
};

using UaString = UaOwned<UA_String, UA_TYPES_STRING>;
using UaByteString = UaOwned<UA_ByteString, UA_TYPES_BYTESTRING>;

}  // namespace tarn
