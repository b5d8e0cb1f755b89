#pragma once
// Namespace-0 node ids of the standard (generated from NodeIds.csv), e.g. ids::Structure,
// ids::HasSubtype, ids::ReadRequest_Encoding_DefaultBinary, as numbers: NodeId(ids::Structure).
// Also the attribute ids (attribute_ids::Value = 13, ...).
#include "opcua/generated_node_ids.h"
