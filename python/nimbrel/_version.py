# The package version; pyproject.toml names the same one.
__version__ = "0.1.0"
