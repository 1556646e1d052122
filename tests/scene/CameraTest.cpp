// The camera record's view operations: its directions, view and projection matrices and the
// half size of the view, for angled, rolled, orthographic and fixed views.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"

using kx::Camera;

namespace {

// Compares one component at a time, so a failure names the component that is off. The tolerance is
// absolute, which suits the unit vectors and small coordinates used here.
void ExpectNear(const glm::vec3& got, const glm::vec3& want, const char* what, float tolerance = 1e-6f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

// glm stores matrices by column, so got[c][r] is column c, row r, and the failure text gives the
// indices in that order.
void ExpectNear(const glm::mat4& got, const glm::mat4& want, const char* what, float tolerance = 1e-6f) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(got[c][r], want[c][r], tolerance) << what << " [" << c << "][" << r << "]";
}

// The position is set to the origin so that the view matrix of an angled camera is a pure
// rotation; the fields not set here keep the record's defaults.
Camera Angled(float yaw, float pitch, float roll) {
    Camera camera;
    camera.position = glm::vec3(0.0f);
    camera.yaw = yaw;
    camera.pitch = pitch;
    camera.roll = roll;
    return camera;
}

} // namespace

TEST(Camera, DirectionsFollowTheAngles) {
    struct Case {
        float yaw, pitch, roll;
        glm::vec3 forward, right, up;
    };
    // Yaw 0 looks along +X and yaw -90 along -Z. A pitch of 90 looks straight up, and the up
    // vector then tips back to -X.
    const Case cases[] = {
        {-90.0f, 0.0f, 0.0f, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
        {0.0f, 90.0f, 0.0f, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
        {0.0f, 0.0f, 0.0f, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        // A roll of 90 turns the right vector onto the unrolled camera's -up.
        {-90.0f, 0.0f, 90.0f, {0, 0, -1}, {0, -1, 0}, {1, 0, 0}},
        {-90.0f, 0.0f, -90.0f, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Camera camera = Angled(c.yaw, c.pitch, c.roll);
        ExpectNear(camera.Forward(), c.forward, "forward");
        ExpectNear(camera.Right(), c.right, "right");
        ExpectNear(camera.Up(), c.up, "up");
    }
    // Without roll the right vector is the horizontal one exactly.
    const Camera turned = Angled(33.0f, 20.0f, 0.0f);
    // The comparison below has no tolerance, so the 33 degrees are turned into radians in float
    // arithmetic, not double, to land on the same value as the camera's.
    const float y = 33.0f * 0.017453292f;
    EXPECT_EQ(turned.Right(), glm::vec3(-std::sin(y), 0.0f, std::cos(y)));
    // Looking straight up, forward is parallel to the world's up axis and their cross product is
    // zero, yet the right vector still has to come out as +Z, as the yaw gives it.
    EXPECT_EQ(Angled(0.0f, 90.0f, 0.0f).Right(), glm::vec3(0.0f, 0.0f, 1.0f));
}

TEST(Camera, TheViewMatrixLooksAlongForward) {
    // Yaw -90 at the origin already looks down -Z with +Y up, which is view space itself, so
    // nothing is left to transform.
    ExpectNear(Angled(-90.0f, 0.0f, 0.0f).ViewMatrix(), glm::mat4(1.0f), "identity");
    Camera camera = Angled(25.0f, -30.0f, 15.0f);
    camera.position = glm::vec3(3.0f, 1.5f, -7.0f);
    // The look-at matrix is built from the camera's own Forward and Up, so this checks that the
    // matrix agrees with those methods; the directions themselves are pinned by the test above.
    const glm::mat4 want = glm::lookAt(camera.position, camera.position + camera.Forward(), camera.Up());
    ExpectNear(camera.ViewMatrix(), want, "look-at", 2e-6f);
    // A point straight ahead lands on -Z of the view.
    const glm::vec4 ahead = camera.ViewMatrix() * glm::vec4(camera.position + 4.0f * camera.Forward(), 1.0f);
    ExpectNear(glm::vec3(ahead), glm::vec3(0.0f, 0.0f, -4.0f), "ahead", 1e-5f);
}

TEST(Camera, ProjectionsAreExactAndStayUsableForAnyFieldOfView) {
    Camera sixty;
    sixty.fov = 60.0f;
    sixty.fov_extra = 10.0f;
    Camera seventy;
    seventy.fov = 70.0f;
    const glm::mat4 p = seventy.ProjectionMatrix(1.5f);
    // The extra angle adds to the field of view: 60 + 10 gives the very matrix of a plain 70, with
    // no tolerance.
    EXPECT_EQ(sixty.ProjectionMatrix(1.5f), p);
    ExpectNear(p, glm::perspective(glm::radians(70.0f), 1.5f, seventy.near_plane, seventy.far_plane), "glm", 1e-5f);
    // These two entries make w equal to -z, which is what the perspective divide needs.
    EXPECT_EQ(p[2][3], -1.0f);
    EXPECT_EQ(p[3][3], 0.0f);

    // A field of view outside 1..179, or not a number, gives the held or the default one.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float fov, extra, same_as;
    };
    // The limit applies to the sum: 170 + 20 = 190 is held to 179. A fov that is not a number or
    // infinite falls back to 70, while an extra that is not a number is dropped and leaves the 50
    // as it was.
    const Case cases[] = {{200.0f, 0.0f, 179.0f}, {0.0f, 0.0f, 1.0f}, {170.0f, 20.0f, 179.0f},
                          {nan, 0.0f, 70.0f},    {50.0f, nan, 50.0f}, {INFINITY, 0.0f, 70.0f}};
    for (const Case& c : cases) {
        Camera odd, plain;
        odd.fov = c.fov;
        odd.fov_extra = c.extra;
        plain.fov = c.same_as;
        EXPECT_EQ(odd.ProjectionMatrix(2.0f), plain.ProjectionMatrix(2.0f)) << c.fov << " + " << c.extra;
        EXPECT_EQ(odd.HalfExtentAt(3.0f, 2.0f), plain.HalfExtentAt(3.0f, 2.0f)) << c.fov << " + " << c.extra;
    }
}

TEST(Camera, OrthographicViewsSpanTheirHeightAtAnyDistance) {
    Camera camera;
    camera.orthographic = true;
    camera.ortho_height = 10.0f;
    const glm::mat4 p = camera.ProjectionMatrix(2.0f);
    EXPECT_EQ(p[3][3], 1.0f);
    EXPECT_EQ(p[2][3], 0.0f);
    EXPECT_EQ(p[3][0], 0.0f);
    EXPECT_EQ(p[3][1], 0.0f);
    // A height of 10 at aspect 2 spans 10 by 5 to each side of the centre, so (10, -5) lands on
    // the clip corner (1, -1). The depth isn't under test here, so the expected z is worked out
    // from the matrix itself.
    ExpectNear(glm::vec3(p * glm::vec4(10.0f, -5.0f, -1.0f, 1.0f)), glm::vec3(1.0f, -1.0f, p[2][2] * -1.0f + p[3][2]),
               "corner");
    for (float d : {0.5f, 1.0f, 100.0f}) EXPECT_EQ(camera.HalfExtentAt(d, 2.0f), glm::vec2(10.0f, 5.0f)) << d;

    Camera perspective;
    perspective.fov = 90.0f;
    // Half of 90 degrees has a tangent of 1, so the half height equals the distance, 4, and the
    // aspect of 2 makes the half width 8.
    const glm::vec2 half = perspective.HalfExtentAt(4.0f, 2.0f);
    EXPECT_NEAR(half.y, 4.0f, 1e-5f);
    EXPECT_NEAR(half.x, 8.0f, 1e-5f);
}

TEST(Camera, AFixedViewGivesItsStoredDataWhateverElseItSays) {
    Camera camera;
    camera.fixed_view = true;
    // The orthographic flag and the yaw would both change the results below if the fixed view
    // didn't come before them.
    camera.orthographic = true;
    camera.yaw = 45.0f;
    camera.view = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
    camera.projection = glm::perspective(0.5f, 3.0f, 0.1f, 50.0f);
    camera.fixed_forward = glm::vec3(0.0f, 0.0f, 1.0f);
    // A length of 2 shows that Up returns the stored vector as it is, while Right is brought to
    // unit length: forward x up is (-2, 0, 0), and the test wants (-1, 0, 0).
    camera.fixed_up = glm::vec3(0.0f, 2.0f, 0.0f);
    EXPECT_EQ(camera.ViewMatrix(), camera.view);
    EXPECT_EQ(camera.ProjectionMatrix(1.0f), camera.projection);
    EXPECT_EQ(camera.ProjectionMatrix(4.0f), camera.projection);
    EXPECT_EQ(camera.Forward(), camera.fixed_forward);
    EXPECT_EQ(camera.Up(), camera.fixed_up);
    ExpectNear(camera.Right(), glm::vec3(-1.0f, 0.0f, 0.0f), "right");
    // The half extent doesn't look at the fixed view.
    EXPECT_EQ(camera.HalfExtentAt(7.0f, 3.0f), glm::vec2(15.0f, 5.0f));
}
