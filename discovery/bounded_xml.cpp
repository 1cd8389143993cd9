#include "discovery/bounded_xml.h"

#include <sys/mman.h>

#include <cstdint>
#include <exception>

#include "foundation/xml_text.h"

namespace zav::reference::mdns {

namespace {

// The object whose parse runs on this thread: rapidxml's allocation hook takes no context.
thread_local bounded_xml* parsing = nullptr;

// Thrown by the allocation hook past the budget; rapidxml lets it pass.
struct over_budget {};

constexpr size_t alignment = 16;

}  // namespace

bounded_xml::bounded_xml(size_t budget, bool keep_region) : budget_(budget), keep_region_(keep_region) {
    document_.set_allocator(&allocate, &give_back);
}

bounded_xml::~bounded_xml() { release(); }

void bounded_xml::clear() {
    if (keep_region_ && used_ > 0) {
        document_.clear();
        used_ = 0;
    } else {
        release();
    }
}

void bounded_xml::release() {
    document_.clear();  // reads each block's header, so before the region goes
    if (region_ != nullptr) ::munmap(region_, budget_);
    region_ = nullptr;
    used_ = 0;
}

void* bounded_xml::allocate(size_t size) {
    bounded_xml* self = parsing;
    if (self == nullptr) throw over_budget{};
    size = (size + alignment - 1) / alignment * alignment;
    if (size > self->budget_ - self->used_) throw over_budget{};
    if (self->region_ == nullptr) {
        // Pages are taken as the parser touches them; the rest stays address space only.
        void* p =
            ::mmap(nullptr, self->budget_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw over_budget{};
        self->region_ = static_cast<char*>(p);
    }
    void* out = self->region_ + self->used_;
    self->used_ += size;
    return out;
}

bool bounded_xml::fits(const char* text, bool data_nodes) const {
    if (text == nullptr) return true;
    uint64_t opens = 1, equals = 0;
    for (const char* p = text; *p != 0; ++p) {
        opens += *p == '<';
        equals += *p == '=';
    }
    // Rounded as the allocator rounds, with a node's worth lost at the end of every 64 KiB block.
    const auto rounded = [](uint64_t n) { return (n + alignment - 1) / alignment * alignment; };
    const uint64_t node = rounded(sizeof(rapidxml::xml_node<char>));
    const uint64_t need = opens * node * (data_nodes ? 2 : 1) + equals * rounded(sizeof(rapidxml::xml_attribute<char>));
    return need + need / 512 <= budget_;
}

bounded_xml::outcome bounded_xml::run(char* text, void (*parse)(rapidxml::xml_document<char>&, char*)) {
    clear();
    if (text == nullptr) return outcome::malformed;
    if (Processing::ZAV::Plugins::Lib::xml_nesting_depth(text, Processing::ZAV::Plugins::Lib::max_xml_nesting) >
        Processing::ZAV::Plugins::Lib::max_xml_nesting) {
        return outcome::too_deep;
    }
    bounded_xml* const outer = parsing;
    parsing = this;
    outcome result = outcome::parsed;
    try {
        parse(document_, text);
    } catch (const over_budget&) {
        result = outcome::over_budget;
    } catch (const std::exception&) {
        result = outcome::malformed;
    }
    parsing = outer;
    if (result != outcome::parsed) clear();
    return result;
}

}  // namespace zav::reference::mdns
