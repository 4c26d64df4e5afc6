#pragma once
// Decoding of one YAML configuration document into the Config record.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "exec/result.h"

namespace config {

// Gives the record decoded from `text`, starting from the all-zero Config: unknown keys are
// ignored and an empty document gives the zero record. Fails, with a text naming the line and
// the key, on a syntax error, a top level that is not a mapping, a key given twice in one
// mapping, a value of the wrong kind or outside its field's bounds, or a document that expands
// (through aliases) beyond a fixed number of bytes. `unknownKeys`, when given, receives the first
// few ignored keys of the record's sections ("backend.urll (ligne 3)"); free maps (params,
// safety, weights) have none.
exec::Result<Config> decodeConfig(std::string_view text,
                                  std::vector<std::string>* unknownKeys = nullptr);

// One document of the configuration: the base one, then each drop-in.
struct Layer {
  std::string name;  // a path, or what stands for one ("configuration embarquée")
  std::string_view text;
  // Errors and unknown keys name the document (a drop-in; the base document is the one the run
  // announced already).
  bool named = false;
  // The URL a remote document came from (empty for a file): such a document may not set a local
  // key (Rules::local), nor send the token anywhere but to that URL's origin.
  std::string remoteURL = {};
};

struct Decoded {
  Config config;
  // The first few keys no field names ("backend.urll (ligne 3)", with the name when named), and
  // the number of them all.
  std::vector<std::string> unknownKeys;
  std::size_t unknownCount = 0;
  // The document and line that gave each key its value ("backend.url" -> "<name>, ligne 2"); a
  // list or a free value counts as one key.
  std::map<std::string, std::string> sources;
};

// The record the layers give, each decoded over the ones before by the rules of decodeConfig:
// a mapping is merged key by key, a list or a single value replaces the earlier one, and an empty
// value sets the key back to zero, except an empty section, which changes nothing (the safer
// reading of a drop-in's section left empty). The first layer that fails is the error.
exec::Result<Decoded> decodeLayers(const std::vector<Layer>& layers);

}  // namespace config
