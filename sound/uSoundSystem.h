#pragma once
// The sound engine in one include: the dataset registry, dependency expressions, sounds with the
// update pass, and the sound-set loader.

#include "uDatasets.h"
#include "uDependency.h"
#include "uSound.h"
#include "uSoundSetLoader.h"
