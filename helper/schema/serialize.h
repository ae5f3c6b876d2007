#pragma once
// The text forms that set hash functions hash. They decide set member codes, which the host
// stores, so every byte here is fixed: change nothing without a state migration.

#include <memory>
#include <string>

#include "core/value.h"
#include "helper/schema/schema.h"

namespace schema {

// A value under its attribute schema, ";"-terminated (null gives just ";").
void SerializeValueForHash(std::string& buf, const core::Value& v, const Schema& schema);
// An object (map of field name to value) under a resource: its Required and Optional fields
// in name order, "name:value;". Null appends nothing.
void SerializeResourceForHash(std::string& buf, const core::Value& v, const Resource& resource);
// A member of a list or set under its Elem: "<...>;" for resources.
void serializeCollectionMemberForHash(std::string& buf, const core::Value& v, const Elem& elem);

// Hash functions: serialise into a fresh buffer and give hashcode::String of it.
SchemaSetFunc HashSchema(std::shared_ptr<const Schema> schema);
SchemaSetFunc HashResource(std::shared_ptr<const Resource> resource);

}  // namespace schema
