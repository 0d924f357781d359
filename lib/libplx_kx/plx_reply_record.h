// The reply to a binding call sent without waiting (plx_bind_sent.cc), read
// from the connection by the plug-in itself: record marking and decoding.
// Kept apart so that its fuzz target can link it alone.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mdc_prot.h"

namespace plx {

// A binding's reply is a status record with two short texts.
inline constexpr size_t kMaxBindReply = 64 * 1024;

enum class ReplyRead { kMore, kComplete, kBroken };

// Adds n bytes read from a connection with one call outstanding to input.
// kComplete when input then holds the whole reply record, which it is left
// holding without its marks; kBroken when the record breaks the bound or
// more bytes follow it.
ReplyRead take_reply_bytes(std::string& input, const char* data, size_t n);

// Decodes a complete reply record as the accepted, successful reply to the
// call xid, with a binding result. res and verf get what was decoded either
// way (verf only from an accepted reply), for the caller to check the
// verifier and to free both.
bool decode_bind_reply(std::string& body, uint32_t xid, mdc_bind_res_t* res, opaque_auth* verf);

}  // namespace plx
