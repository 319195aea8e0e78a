#include "setter_call.h"

namespace keyglow_core {

namespace {

std::string argument_text(bool value) {
    return value ? "true" : "false";
}

template <class Number> std::string argument_text(Number value) {
    return std::to_string(value);
}

} // namespace

std::optional<setter_call_t> find_setter(std::string_view name) {
    for (std::size_t i = 0; i < setter_count; ++i) {
        setter_call_t call = setter_call_at(i);
        if (setter_name(call) == name)
            return call;
    }
    return std::nullopt;
}

std::string setter_call_text(const setter_call_t& call) {
    std::string text(setter_name(call));
    std::visit(
        [&text](const auto& c) {
            std::apply(
                [&text](const auto&... arg) { ((text += ' ', text += argument_text(arg)), ...); },
                setter_arguments(c));
        },
        call);
    return text;
}

} // namespace keyglow_core
