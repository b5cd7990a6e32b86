#pragma once
// Error texts in the form Go's runtime gives them.
//
// The agent replaced a Go program, and some of its error texts travel on: they
// are shown to operators, sent to the controller inside action results and
// error reports, and matched there and in scripts that drive the agent
// ("strconv.Atoi: parsing \"x\": invalid syntax", "json: cannot unmarshal
// string into Go value of type Job"). They are kept word for word and made
// here only, so that every module words them the same way.

#include <string>
#include <string_view>

#include "util/json.h"

namespace agent::goerrors {

enum class NumError { Syntax, Range };

// "strconv.<func>: parsing \"<input>\": invalid syntax" (or "value out of
// range"); `func` is Go's function name: "Atoi", "ParseInt", "ParseFloat", ...
std::string strconvError(std::string_view func, std::string_view input, NumError why);

// The word Go's JSON decoder uses for a value's kind: "string", "number",
// "bool", "array", "object" or "null".
std::string_view kind(const Json& v);
std::string_view kind(const ResultMap& v);
// The kind, with a number's own text after it ("number 40.5"), as Go words a
// number that does not fit its target.
std::string kindWithNumber(const Json& v);

// "json: cannot unmarshal <kind> into <target>"
std::string unmarshal(std::string_view kind, std::string_view target);
// "json: cannot unmarshal <kind> into Go value of type <type>"
std::string unmarshalValue(std::string_view kind, std::string_view type);
// "json: cannot unmarshal <kind> into Go struct field <record>.<field> of type <type>"
std::string unmarshalField(std::string_view kind, std::string_view record, std::string_view field,
                           std::string_view type);

}  // namespace agent::goerrors
