/* A stand-in for the system's OpenGL library that exports only the first
   function the renderer resolves, so loading succeeds and the second lookup
   (glArrayElement) fails: the test of a broken driver library. */
void glAlphaFunc(unsigned func, float ref) {
    (void)func;
    (void)ref;
}
