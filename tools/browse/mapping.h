// How uaferry-browse turns the variables it found into a configuration:
// - the object that holds a variable is its device (split by namespace: sid is the
//   namespace index of the device's channels);
// - devices whose channels (names, value types, identifiers, read_only) are the same in
//   different namespaces share one parameter set; its cname comes from the object's browse
//   name, made topic-safe and unique among the sets;
// - a channel's name is the variable's browse name made topic-safe (lower case; "/", "+",
//   "#", blanks and control bytes become "_"), unique within its device ("_2", "_3");
// - value types: see value_type_for (node_survey.h), a structure STRUCT; a one-dimensional
//   array of known length up to --array-max becomes one channel per element, "name[1]" ...
//   "name[n]" (an array of structures stays one channel);
// - a method (--methods) joins the device of its object as {"name", "object", "method"},
//   node ids written as a channel's: a string id as it stands, other ids in the notation;
// - read_only when the AccessLevel has no CurrentWrite; variables without CurrentRead,
//   of other types or other array shapes are left out, each with its reason;
// - node_id for a string identifier (the form the service has always read), node for
//   numeric, GUID and opaque identifiers, both without a namespace part (the device's sid);
// - with a topic prefix, each channel gets a "topic": the prefix, the device's browse path
//   (the {device} placeholder, so devices of other namespaces still share a parameter set)
//   and the variable's browse name as it stands ("plant/{device}/Force" gives
//   "plant/Line1/Press3/Force"); a variable directly below the root has no device level
//   ("plant/Count"). "+", "#", "/" and control bytes of a browse name become "_", as they
//   do in a device's name then; "{" is written "{{". Element k of an array is "Name[k]".
//
// Thread contract: plain functions of the main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser.h"

namespace tarn::browse {

// "Press 1/A+" -> "press_1_a_"
std::string topic_safe(const std::string& text);
// A browse name as one topic level of a template: case and blanks kept, "+", "#", "/" and
// control bytes as "_", "{" as "{{" ("Flow Rate/Main+" -> "Flow Rate_Main_").
std::string topic_level(const std::string& text);

struct LeftOut {
    std::string path;
    std::string reason;
};

struct Mapping {
    nlohmann::json parameters = nlohmann::json::array();
    nlohmann::json devices = nlohmann::json::array();
    std::vector<LeftOut> left_out;
    size_t channels = 0;
};

// `topic_prefix` empty: no channel gets a topic (the built-in tree). `methods` (found with
// --methods) join the device of their object.
Mapping map_variables(const std::vector<FoundVariable>& variables, long array_max,
                      const std::string& topic_prefix = std::string(),
                      const std::vector<FoundMethod>& methods = {});

}  // namespace tarn::browse
