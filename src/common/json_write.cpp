/*
 * Hands the value to CompactJSON, which does all the escaping.
 */
#include "common/json_write.h"

#include "common/json_text.h"

namespace kiv::json {

std::string WriteCompact(const Value& v) { return CompactJSON(v); }

}  // namespace kiv::json
