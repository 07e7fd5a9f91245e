"""The program's computation in numpy, stage by stage, for checking the
C++ core: the float32 forward pass (forward), the gate and image (imaging)
and the parameter files with a prediction (network). No torch."""
