// Readable forms of event, parameter and user-property names, parameter dictionaries and arrays
// for the engine's debug log lines. Any thread.
//
// In debug mode, with the public API class VLXAnalytics present in the process, an internal name
// is shown next to its public alias ("first_open (_f)"); otherwise names are shown unchanged.
// Dictionaries are shown one entry per line in case-insensitive order with such names as keys,
// arrays in brackets; outside debug mode both are their plain description.
#ifndef MEASUREMENT_STORAGE_APMDISPLAY_H_
#define MEASUREMENT_STORAGE_APMDISPLAY_H_

#include <string>

#include "platform/foundation/object.h"

// The common core: a non-string gives its description; an empty name, an empty alias map, a
// public name (not starting with "_"), debug mode off or VLXAnalytics absent give the name;
// otherwise "<alias> (<name>)" for the alias whose value is the name (the first one without the
// "tamsorel_" prefix, else the last one found), or the name when none has it.
std::string APMNameForDisplayWithAliases(const platform::Object& name, const platform::Dictionary& aliases);

std::string APMEventNameForDisplay(const platform::Object& name);
std::string APMParameterNameForDisplay(const platform::Object& name);
// Names beginning with "_exp_" show as "experiment_id (<name>)"; others through the user-property
// aliases.
std::string APMUserPropertyNameForDisplay(const platform::Object& name);

// APMDescriptionForDisplayWithIndent with an empty indent.
std::string APMDescriptionForDisplay(const platform::Object& object);
// In debug mode, a dictionary as
//   <indent>{
//   <indent>    <parameter display name> = <value text>;
//   <indent>}
// with the lines in stable case-insensitive order; arrays (and tagged values holding arrays) as
// APMArrayDescriptionForDisplay, a tagged integer under "_err" as "<error-code name> (<n>)".
// Anything else, or debug mode off: the object's description.
std::string APMDescriptionForDisplayWithIndent(const platform::Object& object, const std::string& indent);
// In debug mode, an array as "[\n", its items (each by APMDescriptionForDisplayWithIndent with four
// spaces) joined with ",\n", then "\n    ]". Anything else, or debug mode off: the description.
std::string APMArrayDescriptionForDisplay(const platform::Object& object);

#endif  // MEASUREMENT_STORAGE_APMDISPLAY_H_
