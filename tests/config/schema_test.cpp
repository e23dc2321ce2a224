// The generated JSON Schema, the schema stage of loading and the strict
// decoder behind it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/config/strict_decode.h"
#include "tests/config/config_json.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::drop;
using testing::edited_config;
using testing::JsonEdit;
using testing::set;

const std::string kSchemaFailure =
    "jsonschema validation failed with \"urn:trundled:configuration#\"\n";

Json schema() { return json_parse(configuration_schema_document()).value(); }

TEST(ConfigSchema, DocumentShape) {
  const std::string& doc = configuration_schema_document();
  EXPECT_EQ(&doc, &configuration_schema_document()) << "generated once";
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.rfind("{\"$schema\":\"http://json-schema.org/draft-07/schema#\",\"properties\":{"
                      "\"piGpio\":{\"properties\":{\"enabled\":{\"type\":\"boolean\"},\"brc\":",
                      0),
            0u);
  const std::string end = "\"title\":\"Rover configuration\"}";
  ASSERT_GE(doc.size(), end.size());
  EXPECT_EQ(doc.substr(doc.size() - end.size()), end);
  EXPECT_EQ(doc.find("$id"), std::string::npos);
  EXPECT_EQ(doc.find("publishUrl"), std::string::npos);
  EXPECT_EQ(doc.find("forwardUrl"), std::string::npos);
}

TEST(ConfigSchema, MemberSchemas) {
  const Json s = schema();
  const struct {
    std::string pointer;
    std::string compact;
  } cases[] = {
      {"/properties/serial",
       R"({"properties":{"device":{"type":"string"},"baud":{"type":"integer","minimum":1}},)"
       R"("additionalProperties":false,"type":"object","required":["device","baud"]})"},
      {"/properties/name", R"({"type":"string","minLength":1})"},
      {"/properties/serverUrl", R"({"type":"string","minLength":1})"},
      {"/properties/description", R"({"type":"string"})"},
      {"/properties/maxWheelSpeed", R"({"type":"integer","maximum":500,"minimum":1})"},
      {"/properties/media/properties/rtspPort",
       R"({"type":"integer","maximum":65535,"minimum":1})"},
      {"/properties/media/properties/video/properties/profile",
       R"({"type":"string","minLength":1})"},
      {"/properties/media/properties/audioCapture/properties/profile",
       R"({"type":"string","minLength":1})"},
      {"/properties/media/properties/audioPlayback/properties/profile",
       R"({"type":"string","minLength":1})"},
      {"/properties/audio/properties/inputDevice", R"({"type":"string","minLength":1})"},
      {"/properties/audio/properties/outputDevice", R"({"type":"string","minLength":1})"},
      {"/properties/audio/properties/mixerCard", R"({"type":"string","minLength":1})"},
      {"/properties/audio/properties/outputSampleRate",
       R"({"type":"integer","maximum":192000,"minimum":8000})"},
      {"/properties/audio/properties/outputChannels",
       R"({"type":"integer","maximum":8,"minimum":1})"},
      {"/properties/audio/properties/defaultPitch", R"({"type":"integer"})"},
      {"/properties/horn/properties/volume", R"({"type":"number"})"},
      {"/properties/horn/properties/enabled", R"({"type":"boolean"})"},
      {"/properties/horn/properties/maxDuration",
       R"({"type":"string","description":"Duration, for example 250ms, 1s, or 1m."})"},
      {"/properties/piGpio/properties/brc/properties/pulseEvery",
       R"({"type":"string","description":"Duration, for example 250ms, 1s, or 1m."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_compact(s.at(Json::json_pointer(c.pointer))), c.compact) << c.pointer;
}

// Every object of the schema keeps the fixed relative member order, and every
// record lists exactly the keys of the configuration's JSON form, in order.
void check_schema_object(const Json& s, const Json& instance, const std::string& where) {
  static const std::vector<std::string> kOrder = {
      "$schema",  "properties", "additionalProperties", "type", "maximum", "minimum", "minLength",
      "required", "title",      "description"};
  size_t last = 0;
  for (const auto& [key, value] : s.items()) {
    auto it = std::find(kOrder.begin(), kOrder.end(), key);
    ASSERT_NE(it, kOrder.end()) << where << ": unexpected member " << key;
    const size_t pos = static_cast<size_t>(it - kOrder.begin());
    EXPECT_GE(pos, last) << where << ": " << key << " out of order";
    last = pos;
  }
  if (!instance.is_object()) return;
  EXPECT_EQ(s.at("type"), "object") << where;
  EXPECT_EQ(s.at("additionalProperties"), false) << where;
  Json keys = Json::array();
  for (const auto& [key, value] : instance.items()) keys.push_back(key);
  EXPECT_EQ(s.at("required"), keys) << where;
  Json props = Json::array();
  for (const auto& [key, value] : s.at("properties").items()) props.push_back(key);
  EXPECT_EQ(props, keys) << where;
  for (const auto& [key, value] : instance.items())
    check_schema_object(s.at("properties").at(key), value, where + "/" + key);
}

TEST(ConfigSchema, OrderAndRequiredFollowTheModel) {
  check_schema_object(schema(), to_json(default_config()), "");
}

TEST(ConfigSchema, RefusesWithReadableErrors) {
  const struct {
    std::string name;
    JsonEdit edit;
    std::string detail;  // after the first line
  } cases[] = {
      {"missing member", drop("/serial/baud"), "- at '/serial': missing property 'baud'"},
      {"missing deep member", drop("/private/safety/triggerCooldownMs"),
       "- at '/private/safety': missing property 'triggerCooldownMs'"},
      {"missing root members", testing::all({drop("/name"), drop("/horn")}),
       "- at '': missing properties 'horn', 'name'"},
      {"unknown member", set("/bogus", 1), "- at '': additional properties 'bogus' not allowed"},
      {"unknown nested member", set("/media/video/extra", true),
       "- at '/media/video': additional properties 'extra' not allowed"},
      {"above maximum", set("/maxWheelSpeed", 501),
       "- at '/maxWheelSpeed': must be <= 500 but found 501"},
      {"below minimum", set("/maxWheelSpeed", 0),
       "- at '/maxWheelSpeed': must be >= 1 but found 0"},
      {"empty name", set("/name", ""), "- at '/name': length must be >= 1 but found 0"},
      {"duration as number", set("/horn/maxDuration", 1000),
       "- at '/horn/maxDuration': got number, want string"},
      {"fraction in integer", set("/serial/baud", 5.5),
       "- at '/serial/baud': got number, want integer"},
      {"record as text", set("/battery", "x"), "- at '/battery': got string, want object"},
  };
  for (const auto& c : cases) {
    const std::string text = edited_config(c.edit);
    const Error e = validate_configuration_schema(text);
    EXPECT_EQ(e.message(), kSchemaFailure + c.detail) << c.name;
    Result<Config> decoded = decode_config(text);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), e.message()) << c.name;
  }
}

TEST(ConfigSchema, BoundaryValuesPass) {
  for (const JsonEdit& edit : {set("/name", "x"), set("/maxWheelSpeed", 1),
                               set("/maxWheelSpeed", 500), set("/media/rtspPort", 65535)})
    EXPECT_FALSE(validate_configuration_schema(edited_config(edit)));
}

TEST(ConfigSchema, SyntaxErrorsComeFromTheParser) {
  const std::string one = edited_config(nullptr);
  for (const std::string& text : {one + one, std::string("{"), std::string("")}) {
    const Error e = validate_configuration_schema(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.message(), json_parse(text).error().message());
    EXPECT_EQ(decode_config(text).error().message(), e.message());
  }
}

TEST(ConfigDecoding, IntegerWithFractionPassesSchemaButNotDecoding) {
  const std::string text = edited_config(set("/serial/baud", 5.0));
  ASSERT_NE(text.find("\"baud\": 5.0"), std::string::npos);
  EXPECT_FALSE(validate_configuration_schema(text));
  EXPECT_EQ(decode_config(text).error().message(),
            "json: cannot decode number 5.0 into integer field \"serial.baud\"");
}

TEST(ConfigDecoding, StrictDecoderErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"serial":{"Baud":1}})", R"(json: unknown field "Baud")"},
      {R"({"maxWheelSpeed":"5"})",
       R"(json: cannot decode string into integer field "maxWheelSpeed")"},
      {R"({"battery":{"full":3000000000}})",
       R"(json: cannot decode number 3000000000 into integer field "battery.full")"},
      {R"({"battery":{"full":-2147483649}})",
       R"(json: cannot decode number -2147483649 into integer field "battery.full")"},
      {R"({"horn":{"maxDuration":1000}})",
       R"(json: cannot decode number 1000 into duration field "horn.maxDuration")"},
      {R"({"horn":{"volume":true}})",
       R"(json: cannot decode boolean into number field "horn.volume")"},
      {R"({"name":null})", R"(json: cannot decode null into text field "name")"},
      {R"({"serial":[]})", R"(json: cannot decode array into record field "serial")"},
      {R"({"name":{}})", R"(json: cannot decode object into text field "name")"},
      {R"([])", R"(json: cannot decode array into the configuration record)"},
      {R"({} {})", "expected one JSON object"},
      {R"({"horn":{"maxDuration":"soon"}})", parse_duration("soon").error().message()},
  };
  for (const auto& c : cases) {
    Result<Config> r = decode_config_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(ConfigDecoding, MembersStartAtZero) {
  Result<Config> r = decode_config_strict(
      R"({"name":"x","battery":{"full":2147483647},"horn":{"volume":2,"maxDuration":"1000ms"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->battery.full, 2147483647);
  EXPECT_EQ(r->horn.volume, 2.0);
  EXPECT_EQ(r->horn.max_duration, Duration(std::chrono::seconds(1)));
  EXPECT_EQ(r->max_wheel_speed, 0);
  EXPECT_EQ(r->pi_gpio.brc.gpio_chip, "");
  EXPECT_FALSE(r->pi_gpio.headlight.active_low);
  EXPECT_EQ(r->horn.saw_gain, 0.0);
}

TEST(ConfigSchema, IndependentValidatorAcceptsTheDefaults) {
  testing::TempDir dir;
  const std::string schema_path = dir.write("schema.json", configuration_schema_document());
  const std::string config_path = dir.write("config.json", config_text(default_config()));
  const std::string script = dir.write("check.py",
                                       "import json, sys\n"
                                       "try:\n"
                                       "    import jsonschema\n"
                                       "except ImportError:\n"
                                       "    sys.exit(77)\n"
                                       "schema = json.load(open(sys.argv[1]))\n"
                                       "jsonschema.Draft7Validator.check_schema(schema)\n"
                                       "config = json.load(open(sys.argv[2]))\n"
                                       "jsonschema.Draft7Validator(schema).validate(config)\n"
                                       "config['bogus'] = 1\n"
                                       "sys.exit(0 if not jsonschema.Draft7Validator(schema)"
                                       ".is_valid(config) else 3)\n");
  const std::string cmd = "/usr/bin/python3 " + script + " " + schema_path + " " + config_path;
  const int status = std::system(cmd.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "/usr/bin/python3 cannot import jsonschema";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trundled
