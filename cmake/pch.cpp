// The one unit of the targets that build the precompiled headers (see cmake/TwTargets.cmake).
