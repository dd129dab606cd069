#pragma once
// The configuration service: option reads and writes through the application's callbacks,
// the get and set handlers of the platform's requests, and the resource lists. Everything
// runs under the instance lock.
#include <mxml.h>

#include <string>

#include "core/error_codes.h"
#include "core/instance.h"

namespace zrp::config {

// The platform's error codes, written into a Res's Error attribute.
using Code = ErrorCode;
using enum ErrorCode;

// The value of option optId of resource index idx: the built-in default, or what the read
// callback makes of it ("%d_%s" key).
std::string readConfig(Instance* in, int idx, const char* optId);
// Writes the value under "%d_%s" through the write callback, when there is one.
void writeConfig(Instance* in, int idx, const char* optId, const char* value);
// Writes under any key (resource name, description, enable flag).
void writeKey(Instance* in, const std::string& key, const char* value);

// The get handler: fills the answer's Param (values) and Attr (description).
int onGetConfig(Instance* in, const char* lang, const char* resType, int idx, const char* optId, mxml_node_t* param,
                mxml_node_t* attr);
// The set handler: checks the request's Param, applies and stores the value.
int onSetConfig(Instance* in, const char* resType, int idx, const char* optId, mxml_node_t* param);

// Adds the Station element (station name and description, one Res per resource) under
// parent; null when it cannot be made.
mxml_node_t* addStationList(Instance* in, mxml_node_t* parent);

// The video/audio transport switch (from ZRP_SetVATransMode and a set of F_ST_TransmitMode).
void switchVATransMode(Instance* in, VATrans mode);
VATrans parseVATrans(const std::string& text);
TalkTrans parseTalkTrans(const std::string& text);

}  // namespace zrp::config
