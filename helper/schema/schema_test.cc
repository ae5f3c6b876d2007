/*
 * Pins down how declarations behave before any configuration is read: zero values, default lookup,
 * map value types, naming rules and the self-checks of schemas and resources. The larger tests
 * walk a table of cases and compare the outcome with an expected text, so the wording of the error
 * messages is part of what is fixed here. The schema rules run on a small map in which one
 * attribute varies while its neighbours serve as conflict targets. The resource rules run on whole
 * resources whose callbacks are stubs, because what counts there is which callbacks are set.
 */
#include "helper/schema/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "helper/schema/resource.h"
#include "helper/schema/set.h"

namespace schema {
namespace {

TEST(ValueType, StringAndZero) {
  struct Case {
    ValueType t;
    const char* name;
    core::Value zero;
  };
  // The explicit int64_t{0} and 0.0 matter: they give the expected value the kind that belongs to
  // the type. A number outside the named types, here 9, must still yield a readable name and a
  // null zero value, as TypeInvalid does.
  const Case kCases[] = {
      {TypeInvalid, "TypeInvalid", nullptr},
      {TypeBool, "TypeBool", false},
      {TypeInt, "TypeInt", int64_t{0}},
      {TypeFloat, "TypeFloat", 0.0},
      {TypeString, "TypeString", ""},
      {TypeList, "TypeList", core::List{}},
      {TypeMap, "TypeMap", core::Map{}},
      {typeObject, "typeObject", core::Map{}},
      {ValueType(9), "ValueType(9)", nullptr},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.t.String(), c.name);
    EXPECT_EQ(c.t.Zero(), c.zero) << c.name;
  }
  // A set's zero value is an object behind a pointer, so it is checked by its presence and length
  // instead of by a row in the table.
  auto zeroSet = AsSet(TypeSet.Zero());
  ASSERT_NE(zeroSet, nullptr);
  EXPECT_EQ(zeroSet->Len(), 0);
  EXPECT_EQ(TypeSet.String(), "TypeSet");
}

TEST(Schema, DefaultValue) {
  // With neither a static default nor a function the result is null without an error. A caller
  // therefore tells "no default" from a failed lookup by the error, not by the value.
  Schema none{.Type = TypeString};
  auto [v0, e0] = none.DefaultValue();
  EXPECT_TRUE(v0.IsNull());
  EXPECT_TRUE(e0.ok());

  // The static default wins over the function.
  Schema both{.Type = TypeString, .Default = "static", .DefaultFunc = [] {
                return base::Result<core::Value>{"dynamic", {}};
              }};
  EXPECT_EQ(both.DefaultValue().value, core::Value("static"));

  // A failing function yields null together with its error, and the error gains a prefix: "no
  // vault" becomes "error loading default: no vault".
  Schema failing{.Type = TypeString, .DefaultFunc = [] {
                   return base::Result<core::Value>{nullptr, base::Error::New("no vault")};
                 }};
  auto [v2, e2] = failing.DefaultValue();
  EXPECT_TRUE(v2.IsNull());
  EXPECT_EQ(e2.Text(), "error loading default: no vault");
}

TEST(Schema, EnvDefaultFunc) {
  const char* kVar = "SCHEMA_TEST_ENV_DEFAULT_FUNC";
  // The environment is shared by the whole process, so a value inherited from outside is cleared
  // first; otherwise the null expected below would depend on where the test runs.
  unsetenv(kVar);
  // Made while the variable is unset and called again after it has been set, so that the last
  // expectation can show when the lookup takes place.
  auto f = EnvDefaultFunc(kVar);
  auto [v, err] = f();
  EXPECT_TRUE(v.IsNull());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(EnvDefaultFunc(kVar, "fallback")().value, core::Value("fallback"));
  // A variable that is set but empty counts as missing, so the fallback is still used.
  setenv(kVar, "", 1);
  EXPECT_EQ(EnvDefaultFunc(kVar, "fallback")().value, core::Value("fallback"));
  // Read at each call, not when the function is made.
  setenv(kVar, "from-env", 1);
  EXPECT_EQ(f().value, core::Value("from-env"));
  // Leaves no trace in the environment for tests that run later in the same process.
  unsetenv(kVar);
}

TEST(Schema, GetValueType) {
  auto intElem = std::make_shared<Schema>(Schema{.Type = TypeInt});
  auto typedElem = std::make_shared<Schema>(Schema{.Type = TypeString, .Elem = TypeFloat});
  auto res = std::make_shared<Resource>();
  struct Case {
    const char* name;
    Elem elem;
    ValueType want;
  };
  // Only a bare type in Elem decides, either directly or one schema further down. A schema with
  // Type TypeString and Elem TypeFloat gives TypeFloat, while one with Type TypeInt and no Elem
  // gives TypeString, the same as having no Elem.
  const Case kCases[] = {
      {"absent", {}, TypeString},
      {"bare type", TypeInt, TypeInt},
      {"schema without elem ignores its Type", intElem, TypeString},
      {"schema with a bare elem", typedElem, TypeFloat},
      {"resource", std::shared_ptr<const Resource>(res), TypeString},
  };
  for (const auto& c : kCases) {
    auto [t, err] = getValueType("tags", Schema{.Type = TypeMap, .Elem = c.elem});
    EXPECT_TRUE(err.ok()) << c.name;
    EXPECT_EQ(t, c.want) << c.name;
  }
  // Here the inner Elem is itself a schema and not a bare type, which cannot be a map value type
  // and must give an error instead of falling back to TypeString.
  auto nested = std::make_shared<Schema>(Schema{.Type = TypeList, .Elem = intElem});
  auto [t, err] = getValueType("tags", Schema{.Type = TypeMap, .Elem = nested});
  (void)t;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The remainder of the rendered schema may change without breaking it.
  EXPECT_EQ(err.Text().rfind("tags: unexpected map value type: *schema.Schema{Type:schema.TypeList", 0), 0u)
      << err.Text();
}

TEST(Schema, FieldNamesAndReservedNames) {
  // A digit may come first, and underscores alone are enough.
  for (const char* ok : {"a", "name_2", "0", "___"}) EXPECT_TRUE(isValidFieldName(ok)) << ok;
  for (const char* bad : {"", "Name", "a-b", "a.b", "a b", "é"}) EXPECT_FALSE(isValidFieldName(bad)) << bad;
  for (const char* n : {"alias", "version"}) EXPECT_TRUE(isReservedProviderFieldName(n));
  // Reserved names are compared with case, so "Alias" is not caught.
  EXPECT_FALSE(isReservedProviderFieldName("Alias"));
  for (const char* n : {"connection", "count", "depends_on", "lifecycle", "provider", "provisioner"})
    EXPECT_TRUE(isReservedResourceFieldName(n)) << n;
  // The whole name has to match: "counts" passes although it begins with "count". The next line
  // shows that the provider and resource lists are separate.
  EXPECT_FALSE(isReservedResourceFieldName("counts"));
  EXPECT_FALSE(isReservedResourceFieldName("alias"));
}

// Needed only to make ValidateFunc non-empty. The cases using it ask whether a validator may be
// declared at all, so its result plays no part.
ValidateResult NoProblems(const core::Value&, const std::string&) { return {}; }

TEST(SchemaMapInternalValidate, Rules) {
  // Supplies the targets for nested ConflictsWith paths. "rules.0.port" goes from the attribute
  // rules through index 0 into this resource and ends at port, which is allowed; must and when end
  // at a Required and a ComputedWhen attribute, which are refused.
  auto objElem = std::make_shared<Resource>(Resource{.Schema = {
      {"port", {.Type = TypeInt, .Optional = true}},
      {"must", {.Type = TypeInt, .Required = true}},
      {"when", {.Type = TypeInt, .Computed = true, .ComputedWhen = {"x"}}},
  }});
  // An element schema may carry nothing but its Type. This one obeys that, and the next one breaks
  // it with Optional.
  auto strElem = std::make_shared<Schema>(Schema{.Type = TypeString});
  auto optElem = std::make_shared<Schema>(Schema{.Type = TypeString, .Optional = true});
  auto dsf = [](const std::string&, const std::string&, const std::string&, ResourceData&) { return false; };
  struct Case {
    const char* name;
    Schema s;
    std::string want;  // empty: passes
  };
  // The check stops at the first failing rule, so a case must satisfy every rule tested before the
  // one it aims at. That is why "list default" also sets an Elem. When adding a rule or moving
  // one, look for cases that now stop earlier with another message.
  const std::vector<Case> kCases = {
      {"computed only", {.Type = TypeString, .Computed = true}, ""},
      {"type missing", {.Optional = true}, "f: Type must be specified"},
      {"optional and required", {.Type = TypeString, .Optional = true, .Required = true},
       "f: Optional or Required must be set, not both"},
      {"required and computed", {.Type = TypeString, .Required = true, .Computed = true},
       "f: Cannot be both Required and Computed"},
      {"only a type", {.Type = TypeString}, "f: One of optional, required, or computed must be set"},
      {"optional default", {.Type = TypeString, .Optional = true, .Default = "x"}, ""},
      {"computed default", {.Type = TypeString, .Default = "x", .Computed = true},
       "f: Default must be nil if computed"},
      {"required default", {.Type = TypeString, .Required = true, .Default = "x"},
       "f: Default cannot be set with Required"},
      {"computed when without computed", {.Type = TypeString, .Optional = true, .ComputedWhen = {"a"}},
       "f: ComputedWhen can only be set with Computed"},
      {"conflicts with required", {.Type = TypeString, .Required = true, .ConflictsWith = {"opt"}},
       "f: ConflictsWith cannot be set with Required"},
      {"conflicts with optional", {.Type = TypeString, .Optional = true, .ConflictsWith = {"opt"}}, ""},
      {"conflicts through a list of objects", {.Type = TypeString, .Optional = true, .ConflictsWith = {"rules.0.port"}}, ""},
      {"conflicts with an index alone", {.Type = TypeString, .Optional = true, .ConflictsWith = {"0"}},
       "f: ConflictsWith cannot find target attribute (0), sm: map[string]*schema.Schema{"},
      {"conflicts with a nested name at the top", {.Type = TypeString, .Optional = true, .ConflictsWith = {"port"}},
       "f: ConflictsWith references unknown attribute (port)"},
      {"conflicts with required target", {.Type = TypeString, .Optional = true, .ConflictsWith = {"rules.0.must"}},
       "f: ConflictsWith cannot contain Required attribute (rules.0.must)"},
      {"conflicts with computed-when target", {.Type = TypeString, .Optional = true, .ConflictsWith = {"rules.0.when"}},
       "f: ConflictsWith cannot contain Computed(When) attribute (rules.0.when)"},
      {"list without elem", {.Type = TypeList, .Optional = true}, "f: Elem must be set for lists"},
      {"list default", {.Type = TypeList, .Optional = true, .Default = "x", .Elem = strElem},
       "f: Default is not valid for lists or sets"},
      {"list with set func", {.Type = TypeList, .Optional = true, .Elem = strElem, .Set = [](const core::Value&) { return 1; }},
       "f: Set can only be set for TypeSet"},
      {"elem with flags", {.Type = TypeSet, .Optional = true, .Elem = optElem}, "f: Elem must have only Type set"},
      {"list with max items", {.Type = TypeList, .Optional = true, .Elem = strElem, .MaxItems = 1}, ""},
      {"map with max items", {.Type = TypeMap, .Optional = true, .MaxItems = 1},
       "f: MaxItems and MinItems are only supported on lists or sets"},
      {"map with set func", {.Type = TypeMap, .Optional = true, .Set = [](const core::Value&) { return 1; }}, ""},
      {"computed-only validate", {.Type = TypeString, .Computed = true, .ValidateFunc = NoProblems},
       "f: ValidateFunc is for validating user input, there's nothing to validate on computed-only field"},
      {"computed-only suppress", {.Type = TypeString, .DiffSuppressFunc = dsf, .Computed = true},
       "f: DiffSuppressFunc is for suppressing differences between config and state representation. "
       "There is no config for computed-only field, nothing to compare."},
      {"optional computed validate", {.Type = TypeString, .Optional = true, .Computed = true, .ValidateFunc = NoProblems}, ""},
      {"validate on list", {.Type = TypeList, .Optional = true, .Elem = strElem, .ValidateFunc = NoProblems},
       "f: ValidateFunc is not yet supported on lists or sets."},
  };
  for (const auto& c : kCases) {
    // Each case gets its own map, with the attribute under test always named f. Both opt and rules
    // must stay valid themselves, or their errors could replace the expected one.
    schemaMap m = {
        {"f", c.s},
        {"opt", {.Type = TypeString, .Optional = true}},
        {"rules", {.Type = TypeList, .Optional = true, .Elem = std::shared_ptr<const Resource>(objElem)}},
    };
    auto err = m.InternalValidate(nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    } else {
      // Compares only as many characters as the expected text has, since the message for the
      // target "0" goes on with a rendering of the whole map. A shorter message comes back whole
      // from substr and fails the comparison.
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

TEST(SchemaMapInternalValidate, FieldNames) {
  struct Case {
    const char* name;
    Schema s;
    bool ok;
  };
  // The naming rule is waived once an attribute has a Deprecated or Removed text: "Upper" fails on
  // its own but passes with Deprecated set.
  const Case kCases[] = {
      {"Upper", {.Type = TypeString, .Optional = true}, false},
      {"with-hyphen", {.Type = TypeString, .Optional = true}, false},
      {"", {.Type = TypeString, .Optional = true}, false},
      {"Upper", {.Type = TypeString, .Optional = true, .Deprecated = "use lower"}, true},
      {"with-hyphen", {.Type = TypeString, .Optional = true, .Removed = "gone"}, true},
      {"lower_9", {.Type = TypeString, .Optional = true}, true},
  };
  for (const auto& c : kCases) {
    schemaMap m = {{c.name, c.s}};
    auto err = m.InternalValidate(nullptr);
    EXPECT_EQ(err.ok(), c.ok) << "'" << c.name << "': " << err.Text();
    if (!c.ok) {
      EXPECT_EQ(err.Text(), std::string(c.name) +
                                ": Field name may only contain lowercase alphanumeric characters & underscores.");
    }
  }
}

base::Error Noop(ResourceData&, const std::any&) { return {}; }

TEST(ResourceInternalValidate, Rules) {
  struct Case {
    const char* name;
    Resource r;
    // True checks the resource as a managed one, false as a data source.
    bool writable;
    std::string want;
  };
  // These two maps decide whether Update is needed. In the first, name can change in place; in the
  // second nothing can, as name is ForceNew and token is Computed without Optional.
  schemaMap optional = {{"name", {.Type = TypeString, .Optional = true}}};
  schemaMap forceNew = {{"name", {.Type = TypeString, .Optional = true, .ForceNew = true}},
                        {"token", {.Type = TypeString, .Computed = true}}};
  // Update must match the schema in both directions: it is required when some attribute can change
  // in place and refused when none can, which includes a resource without attributes. Reserved
  // names count only for managed resources, so "count" fails there and passes in a data source.
  const std::vector<Case> kCases = {
      {"data source with create", {.Schema = optional, .Create = Noop, .Read = Noop}, false,
       "must not implement Create, Update or Delete"},
      {"data source", {.Schema = optional, .Read = Noop}, false, ""},
      {"no update, updatable field", {.Schema = optional, .Create = Noop, .Read = Noop, .Delete = Noop}, true,
       "No Update defined, must set ForceNew on: []string{\"name\"}"},
      {"no update, all force new", {.Schema = forceNew, .Create = Noop, .Read = Noop, .Delete = Noop}, true, ""},
      {"superfluous update", {.Schema = forceNew, .Create = Noop, .Read = Noop, .Update = Noop, .Delete = Noop}, true,
       "All fields are ForceNew or Computed w/out Optional, Update is superfluous"},
      {"superfluous update without attributes", {.Create = Noop, .Read = Noop, .Update = Noop, .Delete = Noop}, true,
       "All fields are ForceNew or Computed w/out Optional, Update is superfluous"},
      {"no read", {.Schema = optional, .Create = Noop, .Update = Noop, .Delete = Noop}, true, "Read must be implemented"},
      {"no delete", {.Schema = optional, .Create = Noop, .Read = Noop, .Update = Noop}, true, "Delete must be implemented"},
      {"managed", {.Schema = optional, .Create = Noop, .Read = Noop, .Update = Noop, .Delete = Noop}, true, ""},
      {"reserved name in a managed resource",
       {.Schema = {{"count", {.Type = TypeInt, .Optional = true}}}, .Create = Noop, .Read = Noop, .Update = Noop, .Delete = Noop},
       true, "count is a reserved field name for a resource"},
      {"reserved name in a data source", {.Schema = {{"count", {.Type = TypeInt, .Optional = true}}}, .Read = Noop}, false, ""},
      {"schema fault", {.Schema = {{"name", {.Type = TypeString}}}, .Read = Noop}, false,
       "name: One of optional, required, or computed must be set"},
  };
  for (const auto& c : kCases) {
    auto err = c.r.InternalValidate(nullptr, c.writable);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
  // A null resource is reported as an error and not dereferenced.
  EXPECT_EQ(InternalValidate(nullptr, nullptr, true).Text(), "resource is nil");
}

TEST(ResourceInternalValidate, NestedResourceChecksTheEnclosingNames) {
  // A nested element resource has no Create: the reserved-name test walks the top map, and
  // the nested map's own faults are reported under their own names.
  auto elem = std::make_shared<Resource>(Resource{.Schema = {{"Port", {.Type = TypeInt, .Optional = true}}}});
  // The outer resource is valid by itself, with all four callbacks and an attribute that can be
  // updated, so the expected error can come only from the element.
  Resource r{.Schema = {{"rules", {.Type = TypeList, .Optional = true, .Elem = std::shared_ptr<const Resource>(elem)}}},
             .Create = Noop, .Read = Noop, .Update = Noop, .Delete = Noop};
  EXPECT_EQ(r.InternalValidate(nullptr, true).Text(),
            "Port: Field name may only contain lowercase alphanumeric characters & underscores.");
}

TEST(Schema, GoStringIsReadable) {
  Schema s{.Type = TypeString, .Optional = true, .Default = "x"};
  std::string g = s.GoString();
  // Fields holding false are written out too, and Type comes first.
  EXPECT_EQ(g.rfind("*schema.Schema{Type:schema.TypeString, Optional:true, Required:false, ", 0), 0u) << g;
  EXPECT_NE(g.find("Default:\"x\""), std::string::npos) << g;
  // The closing brace in the pattern requires Sensitive to be the last field.
  EXPECT_NE(g.find("Sensitive:false}"), std::string::npos) << g;
}

}  // namespace
}  // namespace schema
