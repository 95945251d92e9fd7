/*
 * Loads textures, models and fonts by file name from a folder found beside the running executable,
 * and keeps each result in a map per kind so that each later request for the same name is only a
 * lookup. Textures go from SDL_image surfaces into mipmapped GL textures, models from an Assimp
 * scene into compiled display lists, and fonts through SDL_ttf. RenderText caches nothing. Loading
 * and drawing issue GL calls, so they need a current GL context.
 */
#include "GUIClient/Engine/ResourceManager.h"

#include "Common/Debug/Debug.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <GL/gl.h>
#include <GL/glu.h>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <climits>
#include <cstdlib>

#include <unistd.h>

#ifndef GL_BGR
#define GL_BGR 0x80E0
#endif
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

ResourceManager* ResourceManager::getInstance() {
    static ResourceManager* RMinstance = new ResourceManager();
    return RMinstance;
}

ResourceManager::ResourceManager() {
    if (TTF_Init() == -1) DebugPrint("TTF_Init: %s\n", TTF_GetError());
    setupResourceFolder();
}

void ResourceManager::setupResourceFolder() {
    char self[PATH_MAX];
    // readlink adds no terminating NUL, so only the n bytes it returned are used. With
    // /opt/v/bin/client the folder is /opt/v/bin and resources are read from
    // /opt/v/bin/../share/Veltra/. If the link cannot be read, "." makes the path relative to the
    // working directory.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = ".";
    if (n > 0) {
        const std::string path(self, static_cast<size_t>(n));
        folder = path.substr(0, path.rfind('/'));
    }
    resourceFolder = folder + "/" + ResourceFolderFromExecutable;
}

unsigned int ResourceManager::loadTexture(std::string const& name) {
    const std::string path = resourceFolder + name;
    DebugPrint("Loading: %s\n", path.c_str());
    SDL_Surface* image = IMG_Load(path.c_str());
    if (!image) {
        DebugPrint("Error could not load file %s\n", path.c_str());
        return 0;
    }
    GLenum format;
    const int bytes = image->format->BytesPerPixel;
    // A red mask of 0xff puts red in the lowest byte of each pixel, which is taken as RGB order;
    // any other mask is read as BGR.
    const bool redFirst = image->format->Rmask == 0xff;
    if (bytes == 3) {
        format = redFirst ? GL_RGB : GL_BGR;
    } else if (bytes == 4) {
        format = redFirst ? GL_RGBA : GL_BGRA;
    } else {
        DebugPrint("Texture %s has %d bytes per pixel; only 3 or 4 are drawn\n", path.c_str(), bytes);
        // Pixel sizes other than 3 or 4 bytes, such as paletted images, end the process here
        // instead of returning 0.
        std::exit(-1);
    }
    // Each load also leaves texturing and alpha blending switched on for everything drawn
    // afterwards.
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The pitch can include padding at the end of each row, so the row length is given in pixels:
    // a pitch of 1028 at 4 bytes per pixel gives rows of 257 pixels. It is set back to 0
    // afterwards, so later uploads assume tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, image->pitch / bytes);
    gluBuild2DMipmaps(GL_TEXTURE_2D, bytes, image->w, image->h, format, GL_UNSIGNED_BYTE, image->pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    SDL_FreeSurface(image);
    return texture;
}

unsigned int ResourceManager::getTexture(std::string const& name) {
    auto found = textures.find(name);
    if (found != textures.end()) return found->second;
    const unsigned int texture = loadTexture(name);
    if (texture == 0) DebugPrint("Error Texture not loaded %s\n", name.c_str());
    textures[name] = texture;
    return texture;
}

unsigned int ResourceManager::loadModel(std::string const& name) {
    DebugPrint("Loading model: %s\n", name.c_str());
    // The scene belongs to this importer and is freed when the function returns, which is why its
    // geometry is compiled into a display list here rather than kept.
    Assimp::Importer importer;
    aiScene const* scene =
        importer.ReadFile(resourceFolder + name, aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                                     aiProcess_Triangulate | aiProcess_SortByPType);
    if (!scene) {
        DebugPrint("%s\n", importer.GetErrorString());
        return 0;
    }
    const GLuint list = glGenLists(1);
    if (list == 0) {
        DebugPrint("No display list for model %s\n", name.c_str());
        return 0;
    }
    glNewList(list, GL_COMPILE);
    unsigned int faces = 0;
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m) {
        aiMesh const* mesh = scene->mMeshes[m];
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            aiFace const& face = mesh->mFaces[f];
            glBegin(face.mNumIndices == 3 ? GL_TRIANGLES : GL_POLYGON);
            for (unsigned int i = 0; i < face.mNumIndices; ++i) {
                const unsigned int index = face.mIndices[i];
                // Normal and texture coordinate are set before glVertex3f because GL attaches the
                // current ones to each vertex as it is issued. Only the first texture-coordinate
                // set is used.
                if (mesh->HasNormals()) glNormal3f(mesh->mNormals[index].x, mesh->mNormals[index].y, mesh->mNormals[index].z);
                if (mesh->HasTextureCoords(0))
                    glTexCoord2f(mesh->mTextureCoords[0][index].x, 1.0f - mesh->mTextureCoords[0][index].y);
                glVertex3f(mesh->mVertices[index].x, mesh->mVertices[index].y, mesh->mVertices[index].z);
            }
            glEnd();
        }
        faces += mesh->mNumFaces;
    }
    glEndList();
    DebugPrint("With Faces: %d\n", static_cast<int>(faces));
    return list;
}

unsigned int ResourceManager::getModel(std::string const& name) {
    auto found = models.find(name);
    if (found != models.end()) return found->second;
    const unsigned int list = loadModel(name);
    if (list == 0) DebugPrint("Error Model not loaded %s\n", name.c_str());
    models[name] = list;
    return list;
}

TTF_Font* ResourceManager::loadFont(std::string const& name) {
    const std::string path = resourceFolder + name;
    TTF_Font* font = TTF_OpenFont(path.c_str(), FontSize);
    if (!font) DebugPrint("Error:%s, could not open %s\n", TTF_GetError(), path.c_str());
    return font;
}

TTF_Font* ResourceManager::getFont(std::string const& name) {
    auto found = fonts.find(name);
    if (found != fonts.end()) return found->second;
    TTF_Font* font = loadFont(name);
    if (!font) DebugPrint("Error Font not loaded %s\n", name.c_str());
    fonts[name] = font;
    return font;
}

void ResourceManager::drawModel(std::string const& name) {
    const unsigned int list = getModel(name);
    if (list != 0) glCallList(list);
}

void ResourceManager::drawText(std::string const& text, std::string const& fontName, float x, float y) {
    if (TTF_Font* font = getFont(fontName)) RenderText(font, text, x, y, 0.0f, 255, 255, 255);
}

// Texturing must already be enabled, as loadTexture leaves it. The quad is sized in pixels, so
// this suits a projection in which one unit is one pixel.
void ResourceManager::RenderText(TTF_Font* font, std::string const& text, float x, float y, float z, unsigned char r,
                                 unsigned char g, unsigned char b) {
    if (!font || text.empty()) return;
    SDL_Color colour{r, g, b, 0};
    SDL_Surface* image = TTF_RenderText_Blended(font, text.c_str(), colour);
    if (!image) return;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, image->pitch / 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->w, image->h, 0, GL_BGRA, GL_UNSIGNED_BYTE, image->pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const float w = static_cast<float>(image->w);
    const float h = static_cast<float>(image->h);
    // t = 0, the image's top row, is placed at y and t = 1 at y + h, so the text reads upright
    // where y grows downwards.
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(x, y, z);
    glTexCoord2f(1.0f, 0.0f);
    glVertex3f(x + w, y, z);
    glTexCoord2f(1.0f, 1.0f);
    glVertex3f(x + w, y + h, z);
    glTexCoord2f(0.0f, 1.0f);
    glVertex3f(x, y + h, z);
    glEnd();
    // Every call renders, uploads and deletes a texture of its own.
    glDeleteTextures(1, &texture);
    SDL_FreeSurface(image);
}
