/*
 * Tests a board's JSON description in two stages. Parsing refuses broken JSON and values of the
 * wrong type, while validate() takes a parsed description and reports a rule it breaks, or an
 * empty error. The validation rows are built by two helpers that splice fragments into a fixed
 * frame, and each row expects one exact message.
 */
#include "rover/trundled/firmata/description.h"

#include <gtest/gtest.h>

namespace trundled {
namespace {

// The fragment lands straight after 2100, so it has to begin with a comma. It may repeat a key
// from the frame: the row with "pin":128 expects the pin error although the frame already says 9,
// so the later value must win. The frame has no nudgeDegrees, which is why the accepted row adds
// it.
std::string with_servo(const std::string& fields) {
  return R"({"name":"M","roverControls":{"cameraServo":{"pin":9,"minimumAngleDegrees":-15,)"
         R"("maximumAngleDegrees":30,"minimumPulseMicroseconds":900,"maximumPulseMicroseconds":2100)" +
         fields + "}}}";
}

// Takes the inside of the array, so a caller with two controls writes the comma between them
// itself.
std::string with_controls(const std::string& controls) {
  return R"({"name":"M","controls":[)" + controls + "]}";
}

TEST(PeripheralDescription, ValidateInOrder) {
  // An empty second string means the description is valid. Bounds are inclusive: a home angle of
  // -15 equals the minimum and passes, while 31 is over the maximum of 30. A slider with min 0 and
  // max 0 is accepted, but 5 to 4 is not, and a number with only a min gets the same message.
  // Modes are case-sensitive, so "Toggle" is refused. A control lacking an id or name is reported
  // by its index from zero, so "control 1" is the second one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"M"})", ""},
      {R"({})", "peripheral description requires a name"},
      {with_servo(R"(,"homeAngleDegrees":-15,"nudgeDegrees":1)"), ""},
      {with_servo(R"(,"homeAngleDegrees":-15,"nudgeDegrees":0)"),
       "cameraServo nudge must be positive"},
      {with_servo(R"(,"homeAngleDegrees":31,"nudgeDegrees":1)"),
       "cameraServo home angle must be inside its angle range"},
      {with_servo(R"(,"maximumAngleDegrees":-15,"nudgeDegrees":1)"),
       "cameraServo angle range must be increasing"},
      {with_servo(R"(,"pin":128)"), "cameraServo pin must be between 0 and 127"},
      {with_servo(R"(,"nudgeDegrees":1,"minimumPulseMicroseconds":0)"),
       "cameraServo pulse range must be positive and increasing"},
      {R"({"name":"M","roverControls":{"headlight":{"pin":128}}})",
       "headlight pin must be between 0 and 127"},
      {R"({"name":"M","roverControls":{"laser":{"pin":-1}}})",
       "laser pin must be between 0 and 127"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"Toggle","output":{"type":"custom"}})"),
       "button \"b\" requires toggle or momentary mode"},
      {with_controls(
           R"({"id":"s","name":"S","type":"slider","min":0,"max":0,"output":{"type":"pwm","pin":3}})"),
       ""},
      {with_controls(
           R"({"id":"s","name":"S","type":"slider","min":5,"max":4,"output":{"type":"pwm","pin":3}})"),
       "control \"s\" requires a valid min and max"},
      {with_controls(R"({"id":"n","name":"N","type":"number","min":1,"output":{"type":"custom"}})"),
       "control \"n\" requires a valid min and max"},
      {with_controls(
           R"({"id":"t","name":"T","type":"text","maxLength":4,"output":{"type":"digital","pin":2}})"),
       "digital output control \"t\" must be a button"},
      {with_controls(
           R"({"id":"t","name":"T","type":"text","maxLength":4,"output":{"type":"pwm","pin":2}})"),
       "pwm output control \"t\" must be a slider or number"},
      {with_controls(
           R"({"id":"t","name":"T","type":"text","maxLength":0,"output":{"type":"custom"}})"),
       "text control \"t\" requires a positive maxLength"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"momentary","output":{"type":"servo","pin":2}})"),
       "servo output control \"b\" must be a slider or number"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"toggle","output":{"type":"digital"}})"),
       "control \"b\" output \"digital\" requires a pin"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"toggle","output":{"type":"digital","pin":200}})"),
       "control b pin must be between 0 and 127"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"toggle","output":{"type":"custom"}},)"
           R"({"id":"b","name":"C","type":"button","mode":"toggle","output":{"type":"custom"}})"),
       "control id \"b\" is duplicated"},
      {with_controls(
           R"({"id":"b","name":"B","type":"button","mode":"toggle","output":{"type":"custom"}},)"
           R"({"id":"c","type":"button","mode":"toggle","output":{"type":"custom"}})"),
       "control 1 requires both id and name"},
      {with_controls(R"({"id":"x","name":"X","type":"dial","output":{"type":"custom"}})"),
       "control \"x\" has unsupported type \"dial\""},
      {with_controls(R"({"id":"x","name":"X","type":"button","mode":"toggle","output":{}})"),
       "control \"x\" has unsupported output \"\""},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    auto d = parse_peripheral_description(json);
    // Parsing has to succeed in every row, even for pin 128 or type "dial": such values are well
    // formed, and refusing them is the job of validate().
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->validate().message(), want);
  }
}

// The unknown key "extra" is ignored, and whatever the JSON leaves out stays unset instead of
// turning into a default object.
TEST(PeripheralDescription, Parsing) {
  auto d = parse_peripheral_description(
      R"({"name":"M","extra":1,"roverControls":{"laser":{"pin":4,"activeLow":true}},)"
      R"("controls":[{"id":"s","name":"S","type":"slider","min":0,"max":180,"output":{"type":"servo","pin":5}}]})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->rover_controls.camera_servo);
  EXPECT_FALSE(d->rover_controls.headlight);
  ASSERT_TRUE(d->rover_controls.laser);
  EXPECT_TRUE(d->rover_controls.laser->active_low);
  ASSERT_EQ(d->controls.size(), 1u);
  EXPECT_EQ(d->controls[0].maximum, 180);
  EXPECT_EQ(d->controls[0].output.pin, 5);
  // Absent is kept apart from 0, which validate() refuses as a maxLength for text.
  EXPECT_FALSE(d->controls[0].maximum_length);
  // Whole numbers are required, so 1.5 fails. 4294967296 is 2^32, which would wrap to 0 in 32 bits
  // and must be refused instead.
  for (const char* bad : {R"([])", R"({"name":1})", R"({"name":"M","controls":[{"min":1.5}]})",
                          R"({"name":"M","controls":[{"min":4294967296}]})", "{"})
    EXPECT_FALSE(parse_peripheral_description(bad)) << bad;
}

}  // namespace
}  // namespace trundled
