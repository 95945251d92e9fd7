#pragma once
#include <map>
#include <string>

typedef struct _TTF_Font TTF_Font;

/// Textures, models and fonts from the resource folder, loaded on first use
/// and cached by file name for the life of the process. A failed load is
/// cached as well (texture or display list 0, null font): its error is printed
/// once and it is drawn as nothing from then on.
///
/// The resource folder is "../share/Veltra/" next to the executable's own
/// folder (build/bin -> build/share/Veltra, or the same in an install tree),
/// so the client runs from any working directory.
///
/// Main thread only; textures and display lists need the GL context.
class ResourceManager {
public:
    /// Where the resource folder lies relative to the executable's folder.
    static constexpr char const* ResourceFolderFromExecutable = "../share/Veltra/";
    static constexpr int FontSize = 20;

    static ResourceManager* getInstance();

    /// Cached or loaded; 0 when it cannot be loaded ("Error Texture not loaded").
    unsigned int getTexture(std::string const& name);
    /// Cached or loaded display list; 0 when it cannot be loaded.
    unsigned int getModel(std::string const& name);
    /// Cached or loaded at 20 points; null when it cannot be loaded.
    TTF_Font* getFont(std::string const& name);

    /// Uncached loads.
    unsigned int loadTexture(std::string const& name);
    unsigned int loadModel(std::string const& name);
    TTF_Font* loadFont(std::string const& name);

    void precacheTexture(std::string const& name) { getTexture(name); }
    void precacheModel(std::string const& name) { getModel(name); }
    void precacheFont(std::string const& name) { getFont(name); }

    /// Calls the model's display list unless it failed to load.
    void drawModel(std::string const& name);
    /// White text with its top-left corner at (x, y), if the font loaded.
    void drawText(std::string const& text, std::string const& fontName, float x, float y);
    /// Renders `text` into a new texture, draws it as one quad from (x, y, z)
    /// to (x + width, y + height, z) and deletes the texture again.
    void RenderText(TTF_Font* font, std::string const& text, float x, float y, float z, unsigned char r,
                    unsigned char g, unsigned char b);

    /// The executable's folder followed by ResourceFolderFromExecutable.
    void setupResourceFolder();
    std::string const& getResourceFolder() const { return resourceFolder; }

private:
    ResourceManager();

    std::string resourceFolder;
    std::map<std::string, unsigned int> textures;
    std::map<std::string, unsigned int> models;
    std::map<std::string, TTF_Font*> fonts;
};
