/*
 * Translates between sd-bus messages and plain Value trees. DecodeMessage copies the header,
 * rewinds the body and lets ReadItems and ReadOne call each other down through nested containers;
 * AppendValue is the reverse walk, opening a container, recursing into its contents and closing
 * it. Both directions depend on the read or write position kept inside the sd_bus_message, so
 * every container entered or opened must be left again before its next sibling is handled. The
 * first failure ends the walk and is passed up as an error.
 */
#include "bus/message.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "base/text.h"

namespace orrery::bus {
namespace {

// sd-bus returns null for an absent header field, and building a std::string from null is
// undefined.
std::string Str(const char* s) { return s ? s : ""; }

// sd-bus reports failure as a negative errno value, so r is negated: -EINVAL gives the text for
// EINVAL.
Error SdError(const char* what, int r) {
  return Error(std::string(what) + ": " + std::strerror(-r));
}

// Declared ahead because ReadItems and ReadOne are mutually recursive.
Result<Value> ReadOne(sd_bus_message* m, int depth);

// Reads the items of the container the message is positioned in.
Result<std::vector<Value>> ReadItems(sd_bus_message* m, int depth) {
  std::vector<Value> out;
  for (;;) {
    // The 0 asks about the current container only, so a nested array or structure ends here while
    // the message still has more to read. At the outermost level the container is the body itself.
    int r = sd_bus_message_at_end(m, 0);
    if (r < 0) return Fail(SdError("read message", r));
    if (r > 0) return out;
    auto v = ReadOne(m, depth);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// T must have exactly the width sd-bus writes for this type code, since it stores through an
// untyped pointer. It is used where the Value constructor can tell the kind from T alone; bytes
// and 16-bit integers use named factories instead.
template <typename T>
Result<Value> ReadBasic(sd_bus_message* m, char type) {
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return Fail(SdError("read basic value", r));
  return Value(v);
}

Result<Value> ReadOne(sd_bus_message* m, int depth) {
  // Bounds the recursion for deeply nested input. Top-level arguments have depth 0 and each
  // container adds one, so a value at depth 64 is still read and one at 65 fails the message.
  if (depth > 64) return Fail("message nested too deeply");
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return Fail(SdError("peek type", r));
  // ReadItems tests for the end before calling, so this mainly covers the direct calls for
  // dictionary entries and variants.
  if (r == 0) return Fail("unexpected end of message");
  switch (type) {
    case 'y': {
      uint8_t v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return Fail(SdError("read byte", r));
      return Value::Byte(v);
    }
    case 'b': {
      // sd-bus stores a boolean as an int; passing the address of a bool would let it write past
      // the variable.
      int v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return Fail(SdError("read bool", r));
      return Value(v != 0);
    }
    case 'n': {
      int16_t v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return Fail(SdError("read int16", r));
      return Value::Int16(v);
    }
    case 'q': {
      uint16_t v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return Fail(SdError("read uint16", r));
      return Value::Uint16(v);
    }
    case 'i':
      return ReadBasic<int32_t>(m, type);
    case 'u':
      return ReadBasic<uint32_t>(m, type);
    case 'x':
      return ReadBasic<int64_t>(m, type);
    case 't':
      return ReadBasic<uint64_t>(m, type);
    case 'd':
      return ReadBasic<double>(m, type);
    case 's':
    case 'o':
    case 'g': {
      // The pointer refers to memory owned by the message, so Str copies the text before it leaves
      // this function.
      const char* s = nullptr;
      if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return Fail(SdError("read string", r));
      if (type == 's') return Value(Str(s));
      if (type == 'o') return Value(ObjectPath{Str(s)});
      return Value::Signature(Str(s));
    }
    case 'h':
      // One descriptor anywhere in the body makes the whole message fail to decode.
      return Fail("unix file descriptors are not supported");
    case 'a': {
      std::string elem = Str(contents);
      // Byte arrays are fetched as one block rather than one Value per byte. This call reads the
      // complete array itself, so no container is entered or left here.
      if (elem == "y") {
        const void* p = nullptr;
        size_t n = 0;
        if ((r = sd_bus_message_read_array(m, 'y', &p, &n)) < 0)
          return Fail(SdError("read byte array", r));
        return Value::Bytes(std::string(static_cast<const char*>(p), n));
      }
      if ((r = sd_bus_message_enter_container(m, 'a', contents)) < 0)
        return Fail(SdError("enter array", r));
      // A dictionary is an array of entries. For a{sv}, contents is {sv}, inner becomes sv, and
      // the split gives the key type s and the value type v.
      if (!elem.empty() && elem[0] == '{') {
        std::string inner = elem.substr(1, elem.size() - 2);
        auto parts = SplitSignature(inner);
        if (!parts || parts->size() != 2) return Fail("bad dictionary signature");
        std::vector<std::pair<Value, Value>> entries;
        for (;;) {
          // Entering returns 0 once the array has no further entry, which is the normal way out of
          // this loop.
          r = sd_bus_message_enter_container(m, 'e', inner.c_str());
          if (r < 0) return Fail(SdError("enter dict entry", r));
          if (r == 0) break;
          auto k = ReadOne(m, depth + 1);
          if (!k) return tl::unexpected(k.error());
          auto v = ReadOne(m, depth + 1);
          if (!v) return tl::unexpected(v.error());
          if ((r = sd_bus_message_exit_container(m)) < 0)
            return Fail(SdError("exit dict entry", r));
          entries.emplace_back(std::move(*k), std::move(*v));
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return Fail(SdError("exit array", r));
        // The types come from the signature and not from the entries, so an empty a{sv} keeps its
        // type. Arrays below pass elem for the same reason.
        return Value::Dict((*parts)[0], (*parts)[1], std::move(entries));
      }
      auto items = ReadItems(m, depth + 1);
      if (!items) return tl::unexpected(items.error());
      if ((r = sd_bus_message_exit_container(m)) < 0) return Fail(SdError("exit array", r));
      return Value::Array(elem, std::move(*items));
    }
    case 'r': {
      if ((r = sd_bus_message_enter_container(m, 'r', contents)) < 0)
        return Fail(SdError("enter struct", r));
      auto items = ReadItems(m, depth + 1);
      if (!items) return tl::unexpected(items.error());
      if ((r = sd_bus_message_exit_container(m)) < 0) return Fail(SdError("exit struct", r));
      return Value::Struct(std::move(*items));
    }
    case 'v': {
      if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
        return Fail(SdError("enter variant", r));
      // A variant holds exactly one value, so ReadOne is called directly instead of ReadItems.
      auto inner = ReadOne(m, depth + 1);
      if (!inner) return tl::unexpected(inner.error());
      if ((r = sd_bus_message_exit_container(m)) < 0) return Fail(SdError("exit variant", r));
      return Value::Variant(std::move(*inner));
    }
    default:
      return Fail(std::string("unsupported bus type '") + type + "'");
  }
}

}  // namespace

const char* MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kMethodCall:
      return "method_call";
    case MessageType::kMethodReturn:
      return "method_return";
    case MessageType::kError:
      return "error";
    case MessageType::kSignal:
      return "signal";
    default:
      return "invalid";
  }
}

std::string Message::ErrorText() const {
  // Looks at the first argument only; if that is not a string, later strings are ignored and the
  // text is empty.
  if (!args.empty() && args[0].kind() == Value::Kind::kString) return *args[0].AsString();
  return "";
}

Result<Message> DecodeMessage(sd_bus_message* m) {
  Message out;
  uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  // The cast works because MessageType uses the same numbers as the D-Bus protocol.
  out.type = static_cast<MessageType>(type);
  out.sender = Str(sd_bus_message_get_sender(m));
  out.destination = Str(sd_bus_message_get_destination(m));
  out.path = Str(sd_bus_message_get_path(m));
  out.interface = Str(sd_bus_message_get_interface(m));
  out.member = Str(sd_bus_message_get_member(m));
  // The 1 asks for the signature of the whole body, which ReadArgs later compares with the
  // expected types.
  out.signature = Str(sd_bus_message_get_signature(m, 1));
  sd_bus_message_get_cookie(m, &out.serial);
  // The result is ignored: a message that answers nothing has no reply cookie, and reply_serial
  // keeps its 0.
  sd_bus_message_get_reply_cookie(m, &out.reply_serial);
  out.expect_reply = sd_bus_message_get_expect_reply(m) > 0;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) out.error_name = Str(e->name);
  // Moves back to the start of the whole body, so decoding does not depend on how far the message
  // was read before.
  int r = sd_bus_message_rewind(m, 1);
  if (r < 0) return Fail(SdError("rewind message", r));
  auto items = ReadItems(m, 0);
  if (!items) return tl::unexpected(items.error());
  out.args = std::move(*items);
  return out;
}

// Recurses for containers. sd-bus failures leave the switch through r and are reported at the end,
// while mismatched types return at once. Either way the message may be left half written with
// containers still open.
Result<> AppendValue(sd_bus_message* m, const Value& v) {
  int r = 0;
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kInvalid:
      return Fail("cannot send an empty value");
    case K::kByte: {
      uint8_t x = *v.AsByte();
      r = sd_bus_message_append_basic(m, 'y', &x);
      break;
    }
    case K::kBool: {
      // sd-bus reads an int for type b, so the bool is widened first.
      int x = *v.AsBool() ? 1 : 0;
      r = sd_bus_message_append_basic(m, 'b', &x);
      break;
    }
    case K::kInt16: {
      int16_t x = *v.AsInt16();
      r = sd_bus_message_append_basic(m, 'n', &x);
      break;
    }
    case K::kUint16: {
      uint16_t x = *v.AsUint16();
      r = sd_bus_message_append_basic(m, 'q', &x);
      break;
    }
    case K::kInt32: {
      int32_t x = *v.AsInt32();
      r = sd_bus_message_append_basic(m, 'i', &x);
      break;
    }
    case K::kUint32: {
      uint32_t x = *v.AsUint32();
      r = sd_bus_message_append_basic(m, 'u', &x);
      break;
    }
    case K::kInt64: {
      int64_t x = *v.AsInt64();
      r = sd_bus_message_append_basic(m, 'x', &x);
      break;
    }
    case K::kUint64: {
      uint64_t x = *v.AsUint64();
      r = sd_bus_message_append_basic(m, 't', &x);
      break;
    }
    case K::kDouble: {
      double x = *v.AsDouble();
      r = sd_bus_message_append_basic(m, 'd', &x);
      break;
    }
    case K::kString: {
      // The one place every text crosses onto the bus: a text read from a
      // file or sent by a server may hold bytes that are not UTF-8, which
      // sd-bus refuses, failing the whole message. Those bytes become U+FFFD.
      const std::string& text = *v.AsString();
      if (IsValidUTF8(text)) {
        r = sd_bus_message_append_basic(m, 's', text.c_str());
      } else {
        r = sd_bus_message_append_basic(m, 's', ToValidUTF8(text).c_str());
      }
      break;
    }
    case K::kObjectPath:
      r = sd_bus_message_append_basic(m, 'o', v.AsString()->c_str());
      break;
    case K::kSignature:
      r = sd_bus_message_append_basic(m, 'g', v.AsString()->c_str());
      break;
    case K::kBytes: {
      const std::string& b = *v.AsBytes();
      // The length is passed explicitly, so zero bytes inside the data are kept.
      r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      break;
    }
    case K::kArray: {
      if ((r = sd_bus_message_open_container(m, 'a', v.ElemSig().c_str())) < 0) break;
      for (const auto& it : *v.Items()) {
        // A bus array has a single element type. Checking here yields an error naming both types,
        // for example an i item in an array of s.
        if (it.Signature() != v.ElemSig()) {
          return Fail("array item of type \"" + it.Signature() + "\" in array of \"" + v.ElemSig() +
                      "\"");
        }
        if (auto a = AppendValue(m, it); !a) return a;
      }
      r = sd_bus_message_close_container(m);
      break;
    }
    case K::kDict: {
      // With key s and value v this is sv: the array is opened with {sv} and each entry with sv,
      // without braces.
      std::string entry = v.KeySig() + v.ValueSig();
      if ((r = sd_bus_message_open_container(m, 'a', ("{" + entry + "}").c_str())) < 0) break;
      for (const auto& [k, x] : *v.Entries()) {
        if (k.Signature() != v.KeySig() || x.Signature() != v.ValueSig()) {
          return Fail("dictionary entry of type {" + k.Signature() + x.Signature() + "} in a{" +
                      entry + "}");
        }
        // This break leaves only the loop. The negative r then skips the closing call below and
        // reaches the common error check.
        if ((r = sd_bus_message_open_container(m, 'e', entry.c_str())) < 0) break;
        if (auto a = AppendValue(m, k); !a) return a;
        if (auto a = AppendValue(m, x); !a) return a;
        if ((r = sd_bus_message_close_container(m)) < 0) break;
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    }
    case K::kStruct: {
      std::string sig = v.Signature();
      // D-Bus does not allow a structure without fields.
      if (sig == "()") return Fail("cannot send an empty structure");
      // sd-bus expects the field types without the parentheses, so (is) is passed as is.
      if ((r = sd_bus_message_open_container(m, 'r', sig.substr(1, sig.size() - 2).c_str())) < 0)
        break;
      for (const auto& it : *v.Items()) {
        if (auto a = AppendValue(m, it); !a) return a;
      }
      r = sd_bus_message_close_container(m);
      break;
    }
    case K::kVariant: {
      const Value* inner = v.Inner();
      // The container must be opened with the type of its content, which an absent or invalid
      // value cannot supply.
      if (!inner || !inner->valid()) return Fail("cannot send an empty variant");
      if ((r = sd_bus_message_open_container(m, 'v', inner->Signature().c_str())) < 0) break;
      if (auto a = AppendValue(m, *inner); !a) return a;
      r = sd_bus_message_close_container(m);
      break;
    }
  }
  if (r < 0) return Fail(SdError("append value", r));
  return {};
}

// Stops at the first value that fails; those before it have already been appended to the message.
Result<> AppendValues(sd_bus_message* m, const std::vector<Value>& values) {
  for (const auto& v : values) {
    if (auto r = AppendValue(m, v); !r) return r;
  }
  return {};
}

}  // namespace orrery::bus
