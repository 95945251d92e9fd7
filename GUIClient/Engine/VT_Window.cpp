/*
 * Sets up the window in a fixed order: initAttr sets the GL attributes first, and createSDLWindow
 * then stores the size, opens the video mode and calls createOpenGLViewport. createOpenGLViewport
 * sets depth testing, a perspective projection built from fieldOfView, zNear and zFar, and
 * fixed-function lighting with a global ambient and two directional lights.
 */
#include "GUIClient/Engine/VT_Window.h"

#include <SDL.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>

void VT_Window::initAttr() {
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
}

void VT_Window::createSDLWindow(int width_, int height_, bool fullscreen_) {
    width = width_;
    height = height_;
    fullscreen = fullscreen_;
    SDL_VideoInfo const* info = SDL_GetVideoInfo();
    // A depth of 0 asks SDL 1.2 for the screen's current bits per pixel, and is also used when no
    // video info is available.
    const int depth = info && info->vfmt ? info->vfmt->BitsPerPixel : 0;
    const Uint32 flags = SDL_OPENGL | (fullscreen ? SDL_FULLSCREEN : 0u);
    surface = SDL_SetVideoMode(width, height, depth, flags);
    if (!surface) {
        std::fprintf(stderr, "Couldn't set %dx%d OpenGL video mode: %s\n", width, height, SDL_GetError());
        SDL_Quit();
        std::exit(2);
    }
    createOpenGLViewport();
}

void VT_Window::createOpenGLViewport() {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glClearColor(clearColour[0], clearColour[1], clearColour[2], clearColour[3]);
    glViewport(0, 0, width, height);

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(fieldOfView, static_cast<float>(width) / static_cast<float>(height), zNear, zFar);
    glMatrixMode(GL_MODELVIEW);

    // Models are drawn scaled (a fighter at 0.05): keep their normals unit
    // length so the lights reach them at every scale.
    glEnable(GL_NORMALIZE);
    glEnable(GL_COLOR_MATERIAL);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHT1);
    const GLfloat ambient[] = {0.5f, 0.5f, 0.5f, 1.0f};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    const GLfloat diffuse0[] = {1.0f, 1.0f, 1.0f, 1.0f};
    // A w of 0 makes each light directional. Light 0 shines from the -x side at full strength and
    // light 1 from +y at half strength. Both positions are transformed by the modelview matrix
    // current at this call.
    const GLfloat position0[] = {-1.0f, 0.0f, 0.0f, 0.0f};
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse0);
    glLightfv(GL_LIGHT0, GL_POSITION, position0);
    const GLfloat diffuse1[] = {0.5f, 0.5f, 0.5f, 1.0f};
    const GLfloat position1[] = {0.0f, 1.0f, 0.0f, 0.0f};
    glLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse1);
    glLightfv(GL_LIGHT1, GL_POSITION, position1);
}
