#pragma once

#include <expected>
#include <string>

#include <fmt/format.h>

// The engine's error of model loading and configuration: a kind and its text, shown with the
// kind's prefix.
namespace morvel {

struct MorvelError {
    enum class Kind {
        Model,
        Variant,
        Configuration,
        Io,
        Serialization,
        Tensor,
        NotImplemented,
    };

    Kind kind = Kind::Model;
    std::string message;

    static MorvelError model(std::string m) { return {Kind::Model, std::move(m)}; }
    static MorvelError variant(std::string m) { return {Kind::Variant, std::move(m)}; }
    static MorvelError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
    static MorvelError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static MorvelError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    static MorvelError tensor(std::string m) { return {Kind::Tensor, std::move(m)}; }
    static MorvelError not_implemented(std::string m) { return {Kind::NotImplemented, std::move(m)}; }

    // The display text: the kind's prefix and the message.
    std::string text() const {
        switch (kind) {
        case Kind::Model: return fmt::format("Model error: {}", message);
        case Kind::Variant: return fmt::format("Variant error: {}", message);
        case Kind::Configuration: return fmt::format("Configuration error: {}", message);
        case Kind::Io: return fmt::format("IO error: {}", message);
        case Kind::Serialization: return fmt::format("Serialization error: {}", message);
        case Kind::Tensor: return fmt::format("Tensor error: {}", message);
        case Kind::NotImplemented: break;
        }
        return fmt::format("Not implemented: {}", message);
    }
};

template <class T>
using MorvelResult = std::expected<T, MorvelError>;

}  // namespace morvel
