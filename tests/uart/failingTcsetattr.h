#pragma once

// While set, every tcsetattr of this test binary answers -1 with this errno.
void setTcsetattrFailure(int error);
