/*
 * Forwards the scene's matrix-stack calls one to one to OpenGL's current matrix stack.
 */
#include "GUIClient/Engine/GLDrawContext.h"

#include <GL/gl.h>

void GLDrawContext::pushMatrix() { glPushMatrix(); }
void GLDrawContext::multMatrix(Matrix4 const& m) { glMultMatrixf(m.m); }
void GLDrawContext::popMatrix() { glPopMatrix(); }
