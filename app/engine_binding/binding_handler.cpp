/*
 * Copies app values into structures allocated by the engine library and turns its replies into app
 * values or exceptions. An encoder checks the length, has the library allocate, then fills the
 * structure. A synchronous call passes through runSync, takeSyncReply and successPayload; an
 * asynchronous reply arrives at a ReplyPort and is then read by the same successPayload. The port
 * and its callback share one State, so a message that comes after the port is gone still finds
 * valid memory and is dropped.
 */
#include "engine_binding/binding_handler.h"

#include <QObject>
#include <cstring>
#include <limits>
#include <vector>

#include "bridge_runtime/host_tree.h"
#include "bridge_runtime/qt_port.h"
#include "engine_binding/decoders.h"

namespace engine_binding {

namespace {

// The allocators take a 32-bit count. 2147483647 passes; 2147483648 throws here, where the bare
// cast would make it negative.
int32_t listLength(qsizetype length) {
  if (length < 0 || length > std::numeric_limits<int32_t>::max())
    throw ArgumentError(QStringLiteral("Too long for the engine: %1 elements").arg(length));
  return static_cast<int32_t>(length);
}

template <typename T>
T* allocated(T* p) {
  // The allocators answer null only for a negative count, which is refused
  // before; anything else ends the process inside the library.
  if (p == nullptr) throw EnginePanicException(QStringLiteral("The engine library refused an allocation"));
  return p;
}

}  // namespace

// ---- Encoders ----------------------------------------------------------------

wire_cst_list_prim_u_8_strict* encodeBytes(EngineLibWire& wire, const uint8_t* data, qsizetype length) {
  // An empty byte string is a list of length 0, never a null address.
  auto* list = allocated(wire.newListU8()(listLength(length)));
  // An empty source may have a null address, which memcpy must not be given even for zero bytes.
  if (length != 0) std::memcpy(list->ptr, data, static_cast<std::size_t>(length));
  return list;
}

kind::text::wire Encoder<kind::text>::encode(EngineLibWire& wire, const QString& value) {
  // The length sent counts UTF-8 bytes, not QString units: "é" is one unit and two bytes. The
  // local buffer only has to last until encodeBytes has copied it.
  const QByteArray utf8 = value.toUtf8();
  return encodeBytes(wire, reinterpret_cast<const uint8_t*>(utf8.constData()), utf8.size());
}

kind::byte_strings::wire Encoder<kind::byte_strings>::encode(EngineLibWire& wire,
                                                             const QList<QByteArray>& value) {
  auto* outer = allocated(wire.newListListU8()(listLength(value.size())));
  for (qsizetype i = 0; i < value.size(); ++i) outer->ptr[i] = Encoder<kind::bytes>::encode(wire, value[i]);
  return outer;
}

void requireAligned(const void* p, std::size_t elementSize) {
  // With 4-byte elements an address ending in 0x8 passes, while one ending in 0x6 leaves 2 and
  // throws.
  if (reinterpret_cast<uintptr_t>(p) % elementSize != 0)
    throw ArgumentError(
        QStringLiteral("Pointer address must be aligned to a multiple of the element size (%1).")
            .arg(elementSize));
}

kind::u32_list::wire Encoder<kind::u32_list>::encode(EngineLibWire& wire, const QList<uint32_t>& value) {
  auto* list = allocated(wire.newListU32()(listLength(value.size())));
  if (!value.isEmpty()) {
    requireAligned(list->ptr, sizeof(uint32_t));
    std::memcpy(list->ptr, value.constData(), static_cast<std::size_t>(value.size()) * sizeof(uint32_t));
  }
  return list;
}

kind::config::wire Encoder<kind::config>::encode(EngineLibWire& wire, const MlsGroupConfig& value) {
  auto* c = allocated(wire.newGroupConfig()());
  c->ciphersuite = static_cast<int32_t>(value.ciphersuite());
  c->wire_format_policy = static_cast<int32_t>(value.wire_format_policy());
  c->use_ratchet_tree_extension = value.use_ratchet_tree_extension() ? 1 : 0;
  c->max_past_epochs = value.max_past_epochs();
  c->padding_size = value.padding_size();
  c->sender_ratchet_out_of_order_tolerance = value.sender_ratchet_out_of_order_tolerance();
  c->sender_ratchet_maximum_forward_distance = value.sender_ratchet_maximum_forward_distance();
  c->number_of_resumption_psks = value.number_of_resumption_psks();
  return c;
}

// ---- Replies -----------------------------------------------------------------

const bridge::HostValue& successPayload(const bridge::HostValue& message, bool hasErrorDecoder) {
  const auto& m = expectList(message, 2);
  if (m[0].kind() != HOST_OBJECT_INT32) throw TypeFailure(QStringLiteral("reply action is not an int"));
  const int32_t action = m[0].as_int32();
  switch (action) {
    case 0:
      // The reference points into `message`, so the caller must keep the message alive while
      // decoding; executeSync holds it in a local for that.
      return m[1];
    case 1:
      if (hasErrorDecoder) throw EngineError(dco_decode_String_value(m[1]));
      throw EngineReplyException(
          QStringLiteral("An error reply arrived for an operation without error decoder: ") +
          QString::fromStdString(message.describe()));
    case 2:
      throw CloseStreamException();
    case 3:
      throw EnginePanicException(dco_decode_String_value(m[1]));
    default:
      throw EngineReplyException(QStringLiteral("Unsupported message (action=%1)").arg(action));
  }
}

namespace {

// The first kind in the tree that the app does not read, or -1.
int invalidKind(const HostObject* o) {
  // A null entry counts as readable. Arrays are searched depth first, so the kind reported is the
  // first one met in reading order.
  if (o == nullptr) return -1;
  switch (o->kind) {
    case HOST_OBJECT_NULL:
    case HOST_OBJECT_BOOL:
    case HOST_OBJECT_INT32:
    case HOST_OBJECT_INT64:
    case HOST_OBJECT_STRING:
    case HOST_OBJECT_TYPED_DATA:
    case HOST_OBJECT_EXTERNAL_TYPED_DATA:
      return -1;
    case HOST_OBJECT_ARRAY:
      for (intptr_t i = 0; i < o->value.as_array.length; ++i)
        if (int k = invalidKind(o->value.as_array.values[i]); k >= 0) return k;
      return -1;
    default:
      return static_cast<int>(o->kind);
  }
}

// Releases the external buffers of a tree that will not be read.
void releaseExternals(HostObject* o) {
  if (o == nullptr) return;
  if (o->kind == HOST_OBJECT_ARRAY) {
    for (intptr_t i = 0; i < o->value.as_array.length; ++i) releaseExternals(o->value.as_array.values[i]);
  } else if (o->kind == HOST_OBJECT_EXTERNAL_TYPED_DATA) {
    auto& e = o->value.as_external_typed_data;
    if (e.callback != nullptr) e.callback(nullptr, e.peer);
    // Cleared so that another pass over the tree cannot release the same buffer twice.
    e.callback = nullptr;
  }
}

}  // namespace

bridge::HostValue takeSyncReply(RuntimeBinding& runtime, HostObject* reply) {
  if (reply == nullptr) throw EnginePanicException(QStringLiteral("EXECUTE_SYNC_ABORT no reply object"));
  // Frees the reply on return and on throw alike. Its destructor runs after the returned HostValue
  // is built, so adopt still reads a live tree.
  struct FreeReply {
    RuntimeBinding& runtime;
    HostObject* reply;
    ~FreeReply() { runtime.freeSyncReplyObject(reply); }
  } freeReply{runtime, reply};
  // Checked before adopt, so a tree is taken whole or not at all. When refused, no HostValue owns
  // its external buffers, and they are released by hand.
  if (const int k = invalidKind(reply); k >= 0) {
    releaseExternals(reply);
    throw EngineReplyException(QStringLiteral("Can't read invalid data type %1").arg(k));
  }
  return bridge::HostValue::adopt(reply);
}

HostObject* EngineLibApiImpl::runSync(const std::function<HostObject*()>& call) {
  // The narrower handler stands first; after the general one, an AppException that is also a
  // std::exception would lose its type.
  try {
    return call();
  } catch (const AppException&) {
    throw;
  } catch (const std::exception& e) {
    throw EnginePanicException(QStringLiteral("EXECUTE_SYNC_ABORT ") + QString::fromUtf8(e.what()));
  }
}

// ---- Reply port ------------------------------------------------------------

namespace {

// The object on whose thread replies are delivered: one per thread, kept for
// the thread's life.
QObject* replyContext() {
  static thread_local QObject* context = new QObject;
  return context;
}

}  // namespace

ReplyPort::ReplyPort() : state_(std::make_shared<State>()) {
  // The callback captures the shared state, not the port, which may be destroyed before the
  // message comes.
  id_ = bridge::open_port(replyContext(), [state = state_](bridge::HostValue message) {
    // Delivered by a queued call from the event loop.
    if (state->abandoned) return;
    // Stored before resuming, because await_resume reads it at once. The handle is cleared first,
    // as the resumed coroutine may destroy the port. If nobody waits yet, the message stays for
    // await_ready to find.
    state->message = std::move(message);
    if (auto waiting = std::exchange(state->waiting, {})) waiting.resume();
  });
}

ReplyPort::~ReplyPort() {
  // A reply that comes after the awaiting coroutine went is dropped.
  state_->abandoned = true;
  state_->waiting = {};
  bridge::close_port(id_);
}

bool ReplyPort::Awaiter::await_ready() const noexcept { return state->message.has_value(); }

void ReplyPort::Awaiter::await_suspend(std::coroutine_handle<> waiting) noexcept { state->waiting = waiting; }

bridge::HostValue ReplyPort::Awaiter::await_resume() {
  // Moves the message out and leaves the state empty. The port is one-shot, so await it once: a
  // second wait would have no message to end it.
  bridge::HostValue message = std::move(*state->message);
  state->message.reset();
  return message;
}

}  // namespace engine_binding
