// Writes a binary network model file from its JSON description.
// Usage: model_writer <description.json> <model.bin>
#include <cstdio>
#include <string>

#include "tools/model_writer/model_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <description.json> <model.bin>\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!model_writer::WriteModelFromDescription(argv[1], argv[2], &error)) {
    std::fprintf(stderr, "model_writer: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
