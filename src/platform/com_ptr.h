// ComPtr: holds one reference to a COM object and releases it when it goes,
// so that no path forgets a Release. Both builds' COM types work with it.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/com.h"

namespace Platform {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds.
    explicit ComPtr(T* object) : object_(object) {}
    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adds a reference of its own.
    static ComPtr Share(T* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        return ComPtr(object);
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    friend bool operator==(const ComPtr& held, std::nullptr_t) { return held.object_ == nullptr; }
    void Reset() {
        if (object_ != nullptr) {
            std::exchange(object_, nullptr)->Release();
        }
    }
    // For a call that hands out a reference: what was held goes first.
    T** Out() {
        Reset();
        return &object_;
    }
    // Hands the held reference to the caller, who releases it.
    T* Detach() { return std::exchange(object_, nullptr); }
    // A COM out-parameter's shape: *out gets the object with a reference of
    // its own, or null.
    void CopyTo(T** out) const {
        *out = object_;
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    // The object's interface U, or empty where it has none.
    template <typename U>
    ComPtr<U> As(REFIID iid) const {
        void* other = nullptr;
        if (object_ == nullptr || FAILED(object_->QueryInterface(iid, &other))) {
            return ComPtr<U>();
        }
        return ComPtr<U>(static_cast<U*>(other));
    }

private:
    T* object_ = nullptr;
};

}  // namespace Platform
