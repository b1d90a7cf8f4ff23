// ComBoundary: the edge between the module and the host. Every COM method
// of the module's interfaces and the save thread's procedure run their work
// through it: an exception that left them would end the host's process. The
// module's code lets only std::bad_alloc escape (a failed allocation, deep in
// a container or a string); here it becomes E_OUTOFMEMORY, and report, when
// given, tells the host through its error channel. A report that itself runs
// out of memory is dropped: the result still says it.
#pragma once

#include <new>
#include <utility>

#include "platform/com.h"

namespace Platform {

template <class Body, class Report>
HRESULT ComBoundary(Report&& report, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        try {
            std::forward<Report>(report)();
        } catch (const std::bad_alloc&) {
            // Nothing more can be told.
        }
        return E_OUTOFMEMORY;
    }
}

// Where the host has no error channel: the result alone says it.
template <class Body>
HRESULT ComBoundary(Body&& body) noexcept {
    return ComBoundary([] {}, std::forward<Body>(body));
}

}  // namespace Platform
