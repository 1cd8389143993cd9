// The reference-counted, process-wide library context. Every finder, sender, receiver, the
// source-list server and the global holder of ZAVlib_initialize contains a zavlib_init; the first one
// builds the context, the last one ends it. It lives here, below every subsystem that holds a share.
#pragma once

#include <memory>

#include "foundation/network_init.h"

class zavlib_init {
public:
    class context {
    public:
        context();
        ~context();
        context(const context&) = delete;
        context& operator=(const context&) = delete;

        // A share of the live context, or of a new one.
        static std::shared_ptr<context> instance();
        // Whether a context is alive now (for diagnostics and tests).
        static bool is_alive();
        // Has `finish` called each time a context ends, before its shares of the singletons go: work a
        // subsystem lets go on after its caller returned is finished there, so none outlives the
        // library. Registering the same function again changes nothing.
        static void at_end(void (*finish)());

    private:
        std::shared_ptr<Processing::ZAV::Plugins::Lib::network::details::init_network> network_;
    };

    zavlib_init() : context_(context::instance()) {}

private:
    std::shared_ptr<context> context_;
};

// Raises the soft open-files limit to the hard limit when they differ; failures are ignored.
void raise_open_files_limit();
