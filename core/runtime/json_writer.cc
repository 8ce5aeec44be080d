/*
 * Each call builds its own JsonCpp writer, so no writer state is shared between calls or threads.
 */
#include "core/runtime/json_writer.h"

namespace convsdk {

std::string JsonWriter::Fast(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

std::string JsonWriter::Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace convsdk
