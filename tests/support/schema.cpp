#include "agent/testing/schema.h"

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::testing {

std::string schemaErrors(const Json& doc, std::string_view schema_name) {
  auto dir = fs::TempDir::create("schema-");
  if (!dir) return "no temporary directory: " + dir.error().message();
  const std::string path = dir->path() + "/doc.json";
  if (auto w = fs::write_file(path, json::dump(doc)); !w) return "cannot write the document: " + w.error().message();
  auto out = proc::run(proc::Options{
      .argv = {"/usr/bin/python3", "-c",
               "import json, sys, jsonschema\n"
               "schema = json.load(open(sys.argv[1]))\n"
               "doc = json.load(open(sys.argv[2]))\n"
               "jsonschema.Draft202012Validator.check_schema(schema)\n"
               "errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(doc), key=str)\n"
               "for e in errors[:5]: print(list(e.absolute_path), e.message[:300])\n"
               "sys.exit(1 if errors else 0)\n",
               sourcePath("docs/schema/" + std::string(schema_name)), path},
      .capture = proc::Capture::Combined,
      .timeout = std::chrono::minutes(1)});
  if (!out) return "the validator did not run: " + out.error().message();
  if (out->success()) return {};
  return out->out.empty() ? "the validator failed without a message" : out->out;
}

}  // namespace agent::testing
