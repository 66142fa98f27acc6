"""The viewer's read side: `klvrkit.viewer.tilefacade.MultiChunkReaderShim` gives a multi-chunk
dataset the attributes and methods of one reader, for the viewer and the overview renderer."""
