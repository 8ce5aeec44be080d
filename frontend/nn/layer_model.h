// Layer chain built from one flat float array, and the reader of the
// detector's text model file that holds such an array.
//
// Array layout (integer quantities stored as float values, truncated toward
// zero):
//   0 numins (<= 0: the caller's value)   1 numouts (<= 0: the caller's value)
//   2 dimins   3 dimouts   4 numlayers    5 ... 9 unused
//   10 + 10 i: type code of layer i, then up to seven initialiser arguments
//              (positions 11 + 10 i ... 17 + 10 i); a channel-count argument
//              <= 0 takes the caller's value
//   10 + 10 numlayers onward: the layers' parameter stretches in order.
// The array is not copied: layers keep views into it (and GRU layers fold
// two of their bias vectors in it), so it must outlive the model.
#pragma once

#include "frontend/nn/layer.h"

struct ModelLayer {
  Matrix* input;   // the previous layer's output, or the caller's input
  Layer layer;     // operations of the layer
  Matrix* output;  // owned for every layer but the last (the caller's output)
};

struct Model {
  int numins;
  int numouts;
  int dimins;
  int dimouts;
  int numlayers;
  int numparams;  // total array length the chain consumes
  ModelLayer* layers;
};

// Reads the text model at path: one decimal integer per line (leading blanks
// and a sign allowed, anything after the digits ignored, no digits: 0), each
// the 32-bit pattern of one float; lines starting with "#" and empty lines
// are skipped; lines longer than 999 characters are read in pieces of 999.
// Only a regular file of at most 64 MiB is read (a folder, a device or a
// FIFO is refused before a byte is read). Returns 0 with *count values in a
// new array *values (release with std::free), -97 for a null or empty path
// or a file that cannot be opened, is not a regular file or is too large,
// -95 when memory runs out (out arguments untouched on failure).
int Model_loadParams(const char* path, int* count, float** values);

// Builds the chain for the caller's numins and numouts. Fatal when the
// caller's shapes are not positive or the array's header disagrees with
// them; 0, -95, -97 (unknown type code) or the first layer error.
int Model_init(int numins, int numouts, float* params, Model** out);

// Builds the chain from an array of count values that came from outside
// (a model file). Everything that would stop the process in Model_init or
// in the first block (header against the caller's shapes, layer arguments,
// layers whose shapes do not link up, the chain's ends against the header)
// and a count that differs from the length the chain consumes give -97
// instead, checked before any layer touches the array. A count of 0 skips
// the length checks.
int Model_initChecked(int numins, int numouts, float* params, int count, Model** out);

void Model_free(Model* model);

int Model_numIns(const Model* model);
int Model_numOuts(const Model* model);
int Model_dimIns(const Model* model);
int Model_dimOuts(const Model* model);
int Model_numLayers(const Model* model);
int Model_delayBlocks(const Model* model);
int Model_numParams(const Model* model);
const Layer* Model_layer(const Model* model, int idx);
Matrix* Model_input(const Model* model, int idx);
Matrix* Model_output(const Model* model, int idx);

// input numins x dimins, output numouts x dimouts; runs every layer.
void Model_process(Model* model, Matrix* input, Matrix* output);
void Model_clear(Model* model);
void Model_printSummary(const Model* model);
