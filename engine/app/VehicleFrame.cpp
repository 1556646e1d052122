// The vehicles' own parts after the crowd step: their lamps and their steering parts.
#include "app/Application.h"
#include "gameplay/VehicleParts.h"

namespace kx {

void Application::UpdateVehicleLights() { UpdateVehicleLamps(scene); }

bool Application::UpdateSteering() { return UpdateSteeringParts(scene, physics); }

} // namespace kx
